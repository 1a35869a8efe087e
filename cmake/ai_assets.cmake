# The browser's AI assets and their licence texts, added to the embedded asset set
# (appends to _asset_lines and _asset_deps of the top-level CMakeLists.txt):
# - web/ai/vision_bundle.mjs and web/ai/wasm/* straight from the npm package
#   @mediapipe/tasks-vision (pinned in package.json);
# - web/ai/blaze_face_short_range.tflite: the short-range face model of the npm package
#   @mediapipe/face_detection, checked against its pinned SHA-256, with the metadata
#   buffer that the face detector needs added by tools/tflite_metadata;
# - web/ai/selfie_segmentation.tflite: the person segmentation model of the npm package
#   @mediapipe/selfie_segmentation, checked against its pinned SHA-256, with the metadata
#   buffer that the image segmenter needs (its input is 0…1: mean 0, std 255);
# - web/ai/selfie_multiclass_256x256.tflite only when ORVANTA_SEGMENTATION_MODEL names it
#   (the six-class model is in no package; when present the cleanup prefers it);
# - web/licenses/Apache-2.0.txt from Debian's common licences and the generated
#   web/licenses/ATTRIBUTIONS.txt, which pins every model by its SHA-256.

set(ORVANTA_AI_DIR ${CMAKE_SOURCE_DIR}/node_modules/@mediapipe/tasks-vision)
set(ORVANTA_FACE_MODEL_SOURCE
    ${CMAKE_SOURCE_DIR}/node_modules/@mediapipe/face_detection/face_detection_short_range.tflite)
set(ORVANTA_FACE_MODEL_SOURCE_SHA256 3bc182eb9f33925d9e58b5c8d59308a760f4adea8f282370e428c51212c26633)
set(ORVANTA_FACE_MODEL_SHA256 67b2d020328a5916bc7dd795a495242b6e398bdecb4d8a3cd05897bbebb36e01)
set(ORVANTA_PERSON_MODEL_SOURCE
    ${CMAKE_SOURCE_DIR}/node_modules/@mediapipe/selfie_segmentation/selfie_segmentation.tflite)
set(ORVANTA_PERSON_MODEL_SOURCE_SHA256 8d13b7fae74af625c641226813616a2117bd6bca19eb3b75574621fc08557f27)
set(ORVANTA_PERSON_MODEL_SHA256 645c423504ed26a8850bcb6ff83fc4a39cd2835fbf103d7405c2b933f3d2217f)
set(ORVANTA_SEGMENTATION_MODEL "" CACHE FILEPATH
    "Local selfie_multiclass_256x256.tflite to embed; unset, the AI cleanup uses the person segmentation model")
set(ORVANTA_APACHE_LICENSE /usr/share/common-licenses/Apache-2.0)

set(_ai_files
    vision_bundle.mjs
    wasm/vision_wasm_internal.js wasm/vision_wasm_internal.wasm
    wasm/vision_wasm_nosimd_internal.js wasm/vision_wasm_nosimd_internal.wasm)
foreach(f IN LISTS _ai_files ITEMS ../face_detection/face_detection_short_range.tflite
        ../selfie_segmentation/selfie_segmentation.tflite)
  if(NOT EXISTS ${ORVANTA_AI_DIR}/${f})
    message(FATAL_ERROR "Missing ${ORVANTA_AI_DIR}/${f}: run scripts/install-deps.sh (npm ci) first")
  endif()
endforeach()
foreach(f IN LISTS _ai_files)
  string(APPEND _asset_lines "web/ai/${f}\t${ORVANTA_AI_DIR}/${f}\n")
  list(APPEND _asset_deps ${ORVANTA_AI_DIR}/${f})
endforeach()

# An npm model checked against its pinned SHA-256 and given the metadata block its MediaPipe
# task needs (the input normalised as (value - MEAN) / STD), embedded as web/ai/NAME.
# A macro: it appends to the asset lists of the including scope.
macro(orvanta_model_with_metadata source pinned name mean std what)
  file(SHA256 ${source} _model_source_sha)
  if(NOT _model_source_sha STREQUAL ${pinned})
    message(FATAL_ERROR "${source} has SHA-256 ${_model_source_sha}, not the pinned ${${pinned}}")
  endif()
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/ai/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/ai
    COMMAND tflite_metadata ${source} ${CMAKE_BINARY_DIR}/ai/${name} ${mean} ${std}
    DEPENDS tflite_metadata ${source}
    COMMENT "Adding metadata to the ${what} model")
  string(APPEND _asset_lines "web/ai/${name}\t${CMAKE_BINARY_DIR}/ai/${name}\n")
  list(APPEND _asset_deps ${CMAKE_BINARY_DIR}/ai/${name})
endmacro()

orvanta_host_tool(tflite_metadata)
orvanta_model_with_metadata(${ORVANTA_FACE_MODEL_SOURCE} ORVANTA_FACE_MODEL_SOURCE_SHA256
                            blaze_face_short_range.tflite 127.5 127.5 "face-detection")
orvanta_model_with_metadata(${ORVANTA_PERSON_MODEL_SOURCE} ORVANTA_PERSON_MODEL_SOURCE_SHA256
                            selfie_segmentation.tflite 0 255 "person segmentation")

if(ORVANTA_SEGMENTATION_MODEL)
  if(NOT EXISTS ${ORVANTA_SEGMENTATION_MODEL})
    message(FATAL_ERROR "ORVANTA_SEGMENTATION_MODEL: ${ORVANTA_SEGMENTATION_MODEL} does not exist")
  endif()
  file(SHA256 ${ORVANTA_SEGMENTATION_MODEL} _seg_sha)
  set(ORVANTA_SEGMENTATION_LINE "SHA-256 ${_seg_sha}")
  string(APPEND _asset_lines "web/ai/selfie_multiclass_256x256.tflite\t${ORVANTA_SEGMENTATION_MODEL}\n")
  list(APPEND _asset_deps ${ORVANTA_SEGMENTATION_MODEL})
  set(_segmentation_model selfie_multiclass_256x256.tflite)
else()
  set(_segmentation_model selfie_segmentation.tflite)
  set(ORVANTA_SEGMENTATION_LINE "non incluso in questa versione: la pulizia dello sfondo usa il modello di segmentazione della persona")
endif()

# The index of the embedded models, so that the page asks only for models it can load.
set(_models_index ${CMAKE_BINARY_DIR}/ai/models.json)
file(WRITE ${_models_index}.new "{\"face\":\"blaze_face_short_range.tflite\",\"segmentation\":\"${_segmentation_model}\"}\n")
file(COPY_FILE ${_models_index}.new ${_models_index} ONLY_IF_DIFFERENT)
string(APPEND _asset_lines "web/ai/models.json\t${_models_index}\n")
list(APPEND _asset_deps ${_models_index})

file(READ ${ORVANTA_AI_DIR}/package.json _pkg)
string(JSON ORVANTA_MEDIAPIPE_VERSION GET "${_pkg}" version)
file(READ ${CMAKE_SOURCE_DIR}/node_modules/@mediapipe/face_detection/package.json _pkg)
string(JSON ORVANTA_FACE_PACKAGE_VERSION GET "${_pkg}" version)
file(READ ${CMAKE_SOURCE_DIR}/node_modules/@mediapipe/selfie_segmentation/package.json _pkg)
string(JSON ORVANTA_PERSON_PACKAGE_VERSION GET "${_pkg}" version)
set(_attributions ${CMAKE_BINARY_DIR}/licenses/ATTRIBUTIONS.txt)
configure_file(${CMAKE_SOURCE_DIR}/web/licenses/ATTRIBUTIONS.txt.in ${_attributions} @ONLY)
string(APPEND _asset_lines "web/licenses/ATTRIBUTIONS.txt\t${_attributions}\n")
string(APPEND _asset_lines "web/licenses/Apache-2.0.txt\t${ORVANTA_APACHE_LICENSE}\n")
list(APPEND _asset_deps ${_attributions} ${ORVANTA_APACHE_LICENSE})
