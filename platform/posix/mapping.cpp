// mapping: not written yet.
