// clock: not written yet.
