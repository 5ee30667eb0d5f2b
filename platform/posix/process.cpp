// process: not written yet.
