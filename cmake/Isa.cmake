# Hot kernels are compiled once per instruction set and chosen at run time,
# so the library runs on any x86-64 machine. Never -march=native.
set(CORVANE_AVX2_FLAGS -mavx2 -mfma -mf16c)
set(CORVANE_AVX512_FLAGS -mavx512f -mavx512dq -mavx512bw -mavx512vl -mavx2 -mfma -mf16c)

# corvane_isa_sources(<target> AVX2 <files...> AVX512 <files...>)
function(corvane_isa_sources target)
  cmake_parse_arguments(ARG "" "" "AVX2;AVX512" ${ARGN})
  target_sources(${target} PRIVATE ${ARG_AVX2} ${ARG_AVX512})
  foreach(f IN LISTS ARG_AVX2)
    set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${CORVANE_AVX2_FLAGS}")
  endforeach()
  foreach(f IN LISTS ARG_AVX512)
    set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${CORVANE_AVX512_FLAGS}")
  endforeach()
endfunction()
