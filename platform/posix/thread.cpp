// thread: not written yet.
