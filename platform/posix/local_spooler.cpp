// local spooler: not written yet.
