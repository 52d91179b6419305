#pragma once
// The process environment. The C library reads it without a lock: a variable
// is set or removed only while no other thread reads the environment (during
// start-up, before the worker threads run), and a value read is copied before
// the next change. Children started by Process.h inherit it.

namespace vkKernel_n {

// The value of `name`, or null when it is not set (an empty value is not null).
// The text stays valid until the environment is next changed.
const char* GetEnvironmentValue(const char* name);

// Sets `name` to `value`, replacing any value it had. 0 or the error code
// (EINVAL for a null, empty or '='-holding name or a null value; ENOMEM).
int SetEnvironmentValue(const char* name, const char* value);

// Removes `name`; one that is not set is not an error. 0 or the error code
// (EINVAL as for SetEnvironmentValue).
int UnsetEnvironmentValue(const char* name);

}  // namespace vkKernel_n
