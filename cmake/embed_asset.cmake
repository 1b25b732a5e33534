# kelvorine_embed_asset(TARGET ASSET CONSTANT): makes the file ASSET (relative to the calling
# folder) available to TARGET's sources as `kelvorine::CONSTANT`, a std::string_view of its exact
# bytes, declared in the generated header "<folder>/<asset without extension>_<extension>.hpp"
# (report/assets/report.css gives "report/assets/report_css.hpp"). The header is written at build
# time, again whenever the asset changes.
set(KELVORINE_EMBED_ASSET_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_asset_header.cmake")
set(KELVORINE_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")

function(kelvorine_embed_asset target asset constant)
  set(input "${CMAKE_CURRENT_SOURCE_DIR}/${asset}")
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "\\.([^./]+)$" "_\\1.hpp" header "${folder}/${asset}")
  set(output "${KELVORINE_GENERATED_DIR}/${header}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}" "-DNAME=${constant}"
            -P "${KELVORINE_EMBED_ASSET_SCRIPT}"
    DEPENDS "${input}" "${KELVORINE_EMBED_ASSET_SCRIPT}"
    COMMENT "Embedding ${folder}/${asset}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  target_include_directories(${target} PRIVATE "${KELVORINE_GENERATED_DIR}")
endfunction()
