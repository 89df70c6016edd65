# The page's messages: the strict JSON reader and the argument readers, from their
# sources alone (the records they fill are plain structs of the bridge's headers).
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.81 REQUIRED)
vantor_fuzz(page_json
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/page_json.cpp ${CMAKE_SOURCE_DIR}/src/records/strict_json.cpp
          ${CMAKE_SOURCE_DIR}/src/records/readers.cpp
  DEPS vantor_protocol vantor_rt vantor_util nlohmann_json::nlohmann_json Boost::headers)
if(TARGET fuzz_page_json)
  target_include_directories(fuzz_page_json PRIVATE ${CMAKE_SOURCE_DIR}/src)
endif()
