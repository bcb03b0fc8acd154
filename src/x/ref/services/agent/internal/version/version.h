#pragma once
// Agent executable versions and version ranges.
namespace x::ref::services::agent::internal::version {}
