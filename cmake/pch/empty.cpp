// The host of a precompiled header has no code of its own.
