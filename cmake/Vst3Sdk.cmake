# The VST 3 SDK as Debian ships it inside the JUCE modules: the interfaces,
# the base classes they need and the few hosting helpers (host application,
# attribute lists and messages, memory streams). The plug-in side helpers
# (component and controller bases, buses, parameters) are built too, for the
# test plug-ins. What the package lacks (module loading, process data,
# parameter queues, connection proxies, class id text) is engine code.
set(MIVORA_VST3_SDK_DIR /usr/share/juce/modules/juce_audio_processors/format_types/VST3_SDK
    CACHE PATH "Folder of the VST 3 SDK (pluginterfaces, base, public.sdk)")
if(NOT EXISTS ${MIVORA_VST3_SDK_DIR}/pluginterfaces/base/funknown.h)
  message(FATAL_ERROR "VST 3 SDK not found in ${MIVORA_VST3_SDK_DIR} (Debian package juce-modules-source-data)")
endif()
set(sdk ${MIVORA_VST3_SDK_DIR})
add_library(mivora_vst3sdk STATIC
  ${sdk}/pluginterfaces/base/funknown.cpp
  ${sdk}/pluginterfaces/base/coreiids.cpp
  ${sdk}/pluginterfaces/base/ustring.cpp
  ${sdk}/pluginterfaces/base/conststringtable.cpp
  ${sdk}/base/source/fobject.cpp
  ${sdk}/base/source/fstring.cpp
  ${sdk}/base/source/fdebug.cpp
  ${sdk}/base/source/baseiids.cpp
  ${sdk}/base/source/fbuffer.cpp
  ${sdk}/base/source/updatehandler.cpp
  ${sdk}/base/source/fstreamer.cpp
  ${sdk}/base/thread/source/flock.cpp
  ${sdk}/public.sdk/source/common/memorystream.cpp
  ${sdk}/public.sdk/source/vst/hosting/hostclasses.cpp
  ${sdk}/public.sdk/source/vst/hosting/pluginterfacesupport.cpp
  ${sdk}/public.sdk/source/vst/vstinitiids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vst3sdk_gui_iids.cpp)
set_target_properties(mivora_vst3sdk PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: its warnings are not ours to fix.
target_compile_options(mivora_vst3sdk PRIVATE -w)
target_include_directories(mivora_vst3sdk SYSTEM PUBLIC ${sdk})
# The SDK's debug layer is off in every build type (it would print from
# inside plug-in calls).
target_compile_definitions(mivora_vst3sdk PUBLIC RELEASE=1)
target_link_libraries(mivora_vst3sdk PUBLIC Threads::Threads)

add_library(mivora_vst3sdk_plugin STATIC
  ${sdk}/public.sdk/source/vst/vstcomponent.cpp
  ${sdk}/public.sdk/source/vst/vstcomponentbase.cpp
  ${sdk}/public.sdk/source/vst/vsteditcontroller.cpp
  ${sdk}/public.sdk/source/vst/vstbus.cpp
  ${sdk}/public.sdk/source/vst/vstparameters.cpp
  ${sdk}/public.sdk/source/common/pluginview.cpp)
set_target_properties(mivora_vst3sdk_plugin PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(mivora_vst3sdk_plugin PRIVATE -w)
target_link_libraries(mivora_vst3sdk_plugin PUBLIC mivora_vst3sdk)
