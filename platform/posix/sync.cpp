// sync: not written yet.
