// Threads and completion-port pools.
