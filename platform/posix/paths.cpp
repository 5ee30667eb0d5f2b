// paths: not written yet.
