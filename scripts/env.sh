# Shared settings of the project's scripts; sourced, not run.
TILVORO_DEPS=${TILVORO_DEPS:-/opt/tilvoro-deps}
export TILVORO_DEPS
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
# The Windows code is tested as it ships, a 32-bit program under 32-bit Wine, wherever the kernel
# runs 32-bit programs. A kernel without that support runs them only through qemu's emulator
# (which the set-up registers, see scripts/setup), far too slowly for the tests: there the tests
# build the same code for 64-bit Windows and run it under 64-bit Wine, and run the 32-bit program
# itself in a few tests only. TILVORO_TEST_FORM=x64 chooses that second path on a machine that
# runs 32-bit programs too, so that a change can be checked both ways before it lands.
case ${TILVORO_TEST_FORM:-} in
"" | x64) ;;
*)
    echo "TILVORO_TEST_FORM is x64 or unset (the form this machine runs as it ships), not '$TILVORO_TEST_FORM'" >&2
    return 2
    ;;
esac
if [ -e /proc/sys/fs/binfmt_misc/tilvoro-i386 ]; then
    export TILVORO_EMULATED_32BIT=yes
else
    export TILVORO_EMULATED_32BIT=no
fi
if [ "$TILVORO_EMULATED_32BIT" = yes ] || [ "${TILVORO_TEST_FORM:-}" = x64 ]; then
    export TILVORO_WINDOWS_TEST_PRESET=windows-x64
    export WINEARCH=win64
    export WINEPREFIX=${WINEPREFIX:-$TILVORO_DEPS/wineprefix64}
    # The shipped 32-bit program is still run there by a few tests: in a 64-bit prefix of its own
    # that also holds the 32-bit half, so that where it is emulated, only the program under test
    # is, while Wine's own processes (server, services, desktop) stay 64-bit.
    export TILVORO_WOW64_PREFIX=${TILVORO_WOW64_PREFIX:-$TILVORO_DEPS/wineprefix-wow64}
    tilvoro_wine64=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/support/wine64" && pwd)
    case ":$PATH:" in
    *":$tilvoro_wine64:"*) ;;
    *) export PATH="$tilvoro_wine64:$PATH" ;;
    esac
    unset tilvoro_wine64
else
    export TILVORO_WINDOWS_TEST_PRESET=windows
    export WINEARCH=win32
    export WINEPREFIX=${WINEPREFIX:-$TILVORO_DEPS/wineprefix}
fi
