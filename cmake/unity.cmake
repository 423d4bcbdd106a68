# Unity builds (SORIMO_UNITY): the libraries and test binaries compile their sources in batches.
#
# The sources compiled on their own all the same: each defines a file-private name (a helper in an
# anonymous namespace, a type alias, a using-directive) that another source of its target defines
# otherwise, and is not to be renamed now.
set(SORIMO_UNITY_SKIP
  app/ingest/intake_test.cpp
  app/ingest/ledger.cpp
  app/ingest/ledger_test.cpp
  app/ingest/mfn_stock.cpp
  app/ingest/mfn_stock_test.cpp
  app/ingest/orders_ingest_test.cpp
  app/ingest/orders_test.cpp
  app/ingest/promotions.cpp
  app/ingest/report_client_test.cpp
  app/ingest/reports.cpp
  app/ingest/reports_test.cpp
  app/ingest/sales_test.cpp
  app/ingest/settlement.cpp
  app/ingest/settlement_test.cpp
  app/ingest/stock_capture_test.cpp
  app/ingest/stock_test.cpp
  app/profit/tax_reentry_test.cpp
  app/store/settings_test.cpp
  app/web/routes_sheet.cpp
)
if(SORIMO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes every source of a batch for a header and so warns on each class of a source with a
  # member of that source's anonymous namespace (test fixtures, pimpl structs); file by file it
  # does not: the warning is meant for headers, where a whole build would keep it.
  add_compile_options(-Wno-subobject-linkage)
endif()

# The headers that bring in this build folder's facts (pelkaro_build_facts.h), directly or through
# another header: a source including one compiles differently in a release build folder, so such
# sources share batches only with each other and the release pass reuses every other batch.
set(SORIMO_FACTS_HEADERS app/core/build_facts.hpp)
if(SORIMO_UNITY)
  file(GLOB_RECURSE sorimo_headers RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/app/*.hpp ${CMAKE_SOURCE_DIR}/packaging/*.hpp ${CMAKE_SOURCE_DIR}/tests/*.hpp)
  set(sorimo_grew TRUE)
  while(sorimo_grew)
    set(sorimo_grew FALSE)
    foreach(h ${sorimo_headers})
      if(h IN_LIST SORIMO_FACTS_HEADERS)
        continue()
      endif()
      file(STRINGS ${CMAKE_SOURCE_DIR}/${h} incs REGEX "^#include \"")
      foreach(f ${SORIMO_FACTS_HEADERS})
        if("${incs}" MATCHES "\"${f}\"")
          list(APPEND SORIMO_FACTS_HEADERS ${h})
          set(sorimo_grew TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
endif()

# sorimo_unity(target): the target's sources compiled in batches of SORIMO_UNITY_BATCH, those
# reading the build facts in batches of their own, the sources of SORIMO_UNITY_SKIP one by one.
function(sorimo_unity target)
  if(NOT SORIMO_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(plain "")
  set(facts "")
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(NOT rel MATCHES "\\.cpp$" OR rel IN_LIST SORIMO_UNITY_SKIP)
      continue()
    endif()
    file(STRINGS ${src} incs REGEX "^#include \"")
    set(reads_facts FALSE)
    foreach(f ${SORIMO_FACTS_HEADERS} pelkaro_build_facts.h)
      if("${incs}" MATCHES "\"${f}\"")
        set(reads_facts TRUE)
        break()
      endif()
    endforeach()
    if(reads_facts)
      list(APPEND facts ${src})
    else()
      list(APPEND plain ${src})
    endif()
  endforeach()
  set(batch 0)
  foreach(kind plain facts)
    set(n 0)
    foreach(src ${${kind}})
      if(n EQUAL 0)
        math(EXPR batch "${batch} + 1")
      endif()
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${target}_${batch})
      math(EXPR n "(${n} + 1) % ${SORIMO_UNITY_BATCH}")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
