# Which generation of Qt and KDE Frameworks the Dolphin plugins, their client
# library and their tests build against: the one the installed Dolphin is
# built on (a Dolphin loads only plugins of its own generation: Debian 12's
# Dolphin 22 is a KF5 program, Debian 13's Dolphin 25 a KF6 one), else the
# newest one whose development files are installed. BV_KDE=5 or 6 forces one.
#
# The one place that knows the generations apart. Sets:
#   BV_KF            5 or 6 (Qt's major version is the same)
#   BV_KF_SUBDIR     kf5 or kf6: the folder below Qt's plugin folder where
#                    that generation's Dolphin looks for plugins
#   BV_KDE_MISSING   the Debian packages missing for it ("" when none)
#   BV_KF_VERSION, BV_QT_VERSION  the versions found
# The targets are then Qt${BV_KF}::Core, KF${BV_KF}::KIOWidgets and so on.
set(BV_KDE "auto" CACHE STRING
    "KDE Frameworks the Dolphin plugins build against: auto (the installed Dolphin's), 5 or 6")
set_property(CACHE BV_KDE PROPERTY STRINGS auto 5 6)

# Debian's development packages of each generation.
set(_bv_kde_packages_5 "qtbase5-dev;libkf5kio-dev")
set(_bv_kde_packages_6 "qt6-base-dev;libkf6kio-dev")

# Whether generation `kf` is there to build against; the Qt and KF packages
# are looked for as a side effect.
function(_bv_kde_find kf out)
  if(kf EQUAL 5)
    set(qt_min 5.15)
    set(kf_min 5.90)
  else()
    set(qt_min 6.4)
    set(kf_min 6.0)
  endif()
  find_package(Qt${kf} ${qt_min} QUIET COMPONENTS Core DBus Gui Widgets)
  find_package(KF${kf}KIO ${kf_min} QUIET NO_MODULE)
  find_package(KF${kf}CoreAddons ${kf_min} QUIET NO_MODULE)
  set(BV_KF_VERSION "${KF${kf}KIO_VERSION}" PARENT_SCOPE)
  set(BV_QT_VERSION "${Qt${kf}_VERSION}" PARENT_SCOPE)
  if(Qt${kf}_FOUND AND KF${kf}KIO_FOUND AND KF${kf}CoreAddons_FOUND)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(BV_KDE STREQUAL "auto")
  # The generation the Dolphin program links: its file names the libraries.
  find_program(BV_DOLPHIN_PROGRAM dolphin)
  set(_bv_kde_wanted "")
  if(BV_DOLPHIN_PROGRAM)
    file(STRINGS "${BV_DOLPHIN_PROGRAM}" _bv_kde_needed REGEX "^libKF[56][A-Za-z]+\\.so" LIMIT_COUNT 1)
    if(_bv_kde_needed MATCHES "^libKF([56])")
      set(_bv_kde_wanted ${CMAKE_MATCH_1})
    endif()
  endif()
  if(_bv_kde_wanted)
    set(BV_KF ${_bv_kde_wanted})
    _bv_kde_find(${BV_KF} _bv_kde_ok)
  else()
    set(BV_KF 6)
    _bv_kde_find(6 _bv_kde_ok)
    if(NOT _bv_kde_ok)
      set(BV_KF 5)
      _bv_kde_find(5 _bv_kde_ok)
    endif()
  endif()
elseif(BV_KDE STREQUAL "5" OR BV_KDE STREQUAL "6")
  set(BV_KF ${BV_KDE})
  _bv_kde_find(${BV_KF} _bv_kde_ok)
else()
  message(FATAL_ERROR "BV_KDE is auto, 5 or 6, not \"${BV_KDE}\"")
endif()

set(BV_KF_SUBDIR kf${BV_KF})
set(BV_KDE_MISSING "")
if(NOT _bv_kde_ok)
  set(BV_KDE_MISSING ${_bv_kde_packages_${BV_KF}})
endif()
