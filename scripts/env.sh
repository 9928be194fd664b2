# Shared settings of the project's scripts; sourced, not run.
TILVORO_DEPS=${TILVORO_DEPS:-/opt/tilvoro-deps}
export WINEPREFIX=${WINEPREFIX:-$TILVORO_DEPS/wineprefix}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export TILVORO_DEPS
