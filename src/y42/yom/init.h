// Start-up of the binary object encoding.
#ifndef Y42_YOM_INIT_H_
#define Y42_YOM_INIT_H_

namespace y42::yom {

// Starts the modules the encoding uses (the type system, identified errors),
// registers the encoding's errors, makes its schema types and bootstrap
// tables and checks them. Idempotent and thread-safe; call it before any
// stream is encoded or decoded.
void Init();

}  // namespace y42::yom

#endif  // Y42_YOM_INIT_H_
