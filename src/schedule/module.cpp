// The schedule library.
