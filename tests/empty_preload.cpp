// An object with nothing in it: another entry for LD_PRELOAD lists.
