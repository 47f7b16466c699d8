# The layers of core/, one static library each, with the dependencies each may have.
# The root build and the fuzz build both make them from this one list; PREFIX names the
# libraries (PREFIX_base, PREFIX_http, ...) and COMPILE adds compile options to all.
set(TARN_CORE ${CMAKE_CURRENT_LIST_DIR})

function(tarn_add_layers prefix)
  cmake_parse_arguments(T "" "" "COMPILE" ${ARGN})
  function(tarn_layer name)
    cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
    list(TRANSFORM L_SOURCES PREPEND ${TARN_CORE}/)
    add_library(${prefix}_${name} STATIC ${L_SOURCES})
    target_include_directories(${prefix}_${name} PUBLIC ${TARN_CORE})
    target_compile_options(${prefix}_${name} PUBLIC ${T_COMPILE})
    target_link_libraries(${prefix}_${name} PUBLIC ${L_DEPS})
  endfunction()

  tarn_layer(base SOURCES base/config.cpp base/log.cpp base/text.cpp base/entities.cpp base/files.cpp base/percent.cpp
             DEPS ${UTF8PROC_LIB} Threads::Threads Boost::url)
  tarn_layer(http SOURCES http/request.cpp http/request_parser.cpp http/framing.cpp http/response.cpp
             http/router.cpp http/sniff.cpp http/server.cpp
             DEPS ${prefix}_base)
  tarn_layer(render SOURCES render/html_context.cpp render/script_context.cpp render/template_parse.cpp render/template_render.cpp
             render/escape.cpp
             DEPS ${prefix}_base)
  tarn_layer(db SOURCES db/db.cpp DEPS ${prefix}_base ${MARIADB_LIB})
  target_include_directories(${prefix}_db PRIVATE ${MARIADB_INCLUDE})
  tarn_layer(search SOURCES search/query.cpp search/words.cpp search/statements.cpp search/statement_frame.cpp
             search/branch_statements.cpp search/tiered_plan.cpp search/relevance_terms.cpp
             search/relevance_statements.cpp search/fanout.cpp
             search/results.cpp
             DEPS ${prefix}_base ${prefix}_render ${prefix}_db)
  tarn_layer(pages SOURCES pages/page_render.cpp pages/template_cache.cpp pages/preferences.cpp pages/bangs.cpp
             pages/search.cpp pages/settings_page.cpp pages/surprise_page.cpp pages/site_files.cpp
             DEPS ${prefix}_search ${prefix}_render ${prefix}_http ${prefix}_db ${prefix}_base)
  tarn_layer(routes SOURCES routes.cpp DEPS ${prefix}_pages ${prefix}_http)
endfunction()
