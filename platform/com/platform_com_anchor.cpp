// Keeps the library non-empty until its sources land.
namespace { [[maybe_unused]] int anchor = 0; }
