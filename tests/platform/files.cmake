# files tests: not written yet
