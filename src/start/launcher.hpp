// The program's start. A second launch hands its command line to the running instance with
// GIO alone and ends; the toolkit and the web engine, which the loader would otherwise bind
// symbol by symbol at every launch, live in the windowed library that only a first launch
// loads, and whose entry runs lib::run.
#pragma once

namespace start {

[[noreturn]] void launch();

}  // namespace start
