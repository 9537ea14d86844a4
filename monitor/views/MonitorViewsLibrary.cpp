// The monitor's application object and its Qt adapters live in this library.
