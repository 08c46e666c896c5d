// Keeps the core library non-empty while a build has no sources yet.
