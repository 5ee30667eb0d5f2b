// files: not written yet.
