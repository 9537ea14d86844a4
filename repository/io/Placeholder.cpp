// Placeholder so the library has a source while its first files are written.
