# shellcheck shell=bash
# Sourced by the scripts that install Debian packages of the machine's own
# architecture.

# install_packages PACKAGE...: installs those of the packages that are
# missing, asking the mirror only then. Not root and something missing: says
# what is missing and returns 1. Messages go to stderr (a caller's stdout may
# be an answer), prefixed with the script's name.
install_packages() {
    local p missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if [ "$(id -u)" -ne 0 ]; then
        echo "${0##*/}: missing packages (${missing[*]}); run as root to install them" >&2
        return 1
    fi
    echo "${0##*/}: installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
