// Compiled by the include_roots cases (CMakeLists.txt): includes the one header the case names, nothing else.
#include ORLA_PROBE_HEADER
