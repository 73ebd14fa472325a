#pragma once
// One program per computer, whatever its model: an exclusive lock on "any.lock" in the system
// temporary folder, held until the process ends (the system drops it however the process
// ends). Nothing else in the process may open that file: closing any descriptor of it would
// drop the lock.

// 0: this is the only instance (or 1 when the lock file could not be created but the lock was
// taken all the same); 2: another process holds the lock; 3: the file cannot be opened or
// locked; 4: anything else (no temporary folder, the file's status unreadable).
int single_instance_check();
