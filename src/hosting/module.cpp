// The engine hosting library.
