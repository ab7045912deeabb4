// Gives the shared precompiled header of the test programs a source to hang on.
