"""A local stand-in for the cloud service, for tests and the demo."""
