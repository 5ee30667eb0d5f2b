// profile: not written yet.
