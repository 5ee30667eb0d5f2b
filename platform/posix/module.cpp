// module: not written yet.
