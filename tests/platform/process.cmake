# process tests: not written yet
