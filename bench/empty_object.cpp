// An object with nothing in it, linked as the library is: the floor of what
// preloading anything costs, and a harmless extra entry for LD_PRELOAD.
