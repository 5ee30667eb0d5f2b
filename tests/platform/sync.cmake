# sync tests: not written yet
