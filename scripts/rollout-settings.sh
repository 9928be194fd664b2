# The rollout keys of a release folder's settings file, shared by scripts/publish, scripts/rollout
# and scripts/sign-settings; sourced, not run. In section [Assist] beside the version:
#   Tilvoro.rollout=PERCENT     the share of installs offered the release (0 to 100, two decimals)
#   Tilvoro.minimumver=VERSION  a program below it takes the release whatever the share
# and, for a schedule, a section the programs do not read, which scripts/sign-settings applies:
#   [Rollout]
#   stages=5,20,50,100
#   every=1d
#   from=2026-12-13T06:00:00Z
# Stage N (from 0) holds from `from` plus N times `every`; the re-sign at or after that time writes
# its percentage as Tilvoro.rollout.

# A percentage as hundredths (0 to 10000) on standard output; fails for anything else, as the
# programs read anything else as "nobody new".
rollout_hundredths() {
    [[ $1 =~ ^([0-9]{1,3})(\.([0-9]{1,2}))?$ ]] || return 1
    local fraction=${BASH_REMATCH[3]}00
    local value=$((10#${BASH_REMATCH[1]} * 100 + 10#${fraction:0:2}))
    [ "$value" -le 10000 ] || return 1
    echo "$value"
}

# Checks PERCENT[,PERCENT...] (rising) or "halt", with an interval for two stages or more; $1 is the
# script's name for the messages, $2 the stages, $3 the interval (may be empty). Exits 2 on a fault.
rollout_check_stages() {
    local who=$1 stages=$2 every=$3 previous=-1 stage value count=0
    [ "$stages" = halt ] && stages=0
    IFS=, read -ra rollout_stage_list <<<"$stages"
    [ "${#rollout_stage_list[@]}" -gt 0 ] && [[ $stages != *, ]] ||
        { echo "$who: the rollout must be a percentage from 0 to 100, such as 5, 12.5 or 100, or halt" >&2; exit 2; }
    for stage in "${rollout_stage_list[@]}"; do
        value=$(rollout_hundredths "$stage") ||
            { echo "$who: the rollout must be a percentage from 0 to 100 with at most two decimals (such as 5, 12.5 or 100), not '$stage'" >&2; exit 2; }
        [ "$value" -gt "$previous" ] ||
            { echo "$who: the stages of a rollout must rise: $stages" >&2; exit 2; }
        previous=$value
        count=$((count + 1))
    done
    if [ "$count" -gt 1 ] && [ -z "$every" ]; then
        echo "$who: a rollout in stages needs --every (such as 1d or 12h)" >&2
        exit 2
    fi
    if [ -n "$every" ]; then
        [ "$count" -gt 1 ] || { echo "$who: --every needs stages, such as 5,20,50,100" >&2; exit 2; }
        rollout_seconds "$every" >/dev/null ||
            { echo "$who: --every must be a number of days or hours, such as 1d or 12h, not '$every'" >&2; exit 2; }
    fi
}

# An interval (1d, 12h) in seconds.
rollout_seconds() {
    [[ $1 =~ ^([1-9][0-9]{0,3})([dh])$ ]] || return 1
    local unit=3600
    [ "${BASH_REMATCH[2]}" = d ] && unit=86400
    echo $((BASH_REMATCH[1] * unit))
}

# Checks a minimum version against the release's version ($3); "none" removes the key.
rollout_check_minimum() {
    local who=$1 minimum=$2 version=$3
    [ "$minimum" = none ] && return 0
    [[ $minimum =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
        { echo "$who: the minimum version must be a decimal number such as 0.2 (or none), not '$minimum'" >&2; exit 2; }
    # A minimum above the release would force, on every later start, a release that cannot reach it.
    awk -v minimum="$minimum" -v version="$version" 'BEGIN { exit !(minimum + 0 <= version + 0) }' ||
        { echo "$who: the minimum version $minimum is above the release's version $version" >&2; exit 2; }
}

# The value of KEY in SECTION of a settings file (names in any case, blanks around the value
# dropped), empty when there is none.
rollout_settings_value() {
    awk -v section="$2" -v key="$3" '
        { line = $0; sub(/\r$/, "", line) }
        line ~ /^[ \t]*\[/ { name = line; gsub(/[][ \t]/, "", name); inside = tolower(name) == tolower(section); next }
        inside {
            at = index(line, "=")
            name = substr(line, 1, at - 1); gsub(/^[ \t]+|[ \t]+$/, "", name)
            if (at > 0 && tolower(name) == tolower(key)) { value = substr(line, at + 1); gsub(/^[ \t]+|[ \t]+$/, "", value); print value; exit }
        }' "$1"
}

# Rewrites a settings file (CR LF lines) with the rollout RATE (empty: no key) and the minimum
# (keep: as it is; none: no key; else that version), and the schedule STAGES, EVERY, FROM (empty:
# none; keep: as it is). Every other line stays as it was.
rollout_edit_settings() {
    local file=$1 rate=$2 minimum=$3 stages=${4:-} every=${5:-} from=${6:-}
    awk -v rate="$rate" -v minimum="$minimum" -v stages="$stages" -v every="$every" -v from="$from" '
        function add_keys() {
            if (!inside || added) return
            if (rate != "") printf "Tilvoro.rollout=%s\r\n", rate
            if (kept != "") printf "%s\r\n", kept
            else if (minimum != "keep" && minimum != "none") printf "Tilvoro.minimumver=%s\r\n", minimum
            added = 1
        }
        { line = $0; sub(/\r$/, "", line) }
        line ~ /^[ \t]*\[/ {
            add_keys()
            name = line; gsub(/[][ \t]/, "", name); name = tolower(name)
            inside = name == "assist"; schedule = name == "rollout" && stages != "keep"
            if (!schedule) printf "%s\r\n", line
            next
        }
        schedule { next }
        inside {
            key = line; sub(/[ \t]*=.*/, "", key); gsub(/^[ \t]+/, "", key); key = tolower(key)
            if (key == "tilvoro.rollout") next
            if (key == "tilvoro.minimumver") { if (minimum == "keep") kept = line; next }
        }
        { printf "%s\r\n", line }
        END {
            add_keys()
            if (stages != "" && stages != "keep") {
                printf "[Rollout]\r\n; the schedule scripts/sign-settings applies to Tilvoro.rollout\r\n"
                printf "stages=%s\r\nevery=%s\r\nfrom=%s\r\n", stages, every, from
            }
        }' "$file" >"$file.edit"
    mv -f "$file.edit" "$file"
}

# The stage of the settings' schedule due at NOW (seconds since 1970) on standard output, or
# nothing when the settings hold no schedule.
rollout_due_stage() {
    local file=$1 now=$2 stages every from seconds start index
    stages=$(rollout_settings_value "$file" Rollout stages)
    every=$(rollout_settings_value "$file" Rollout every)
    from=$(rollout_settings_value "$file" Rollout from)
    [ -n "$stages" ] || return 0
    seconds=$(rollout_seconds "$every") && start=$(date -u -d "$from" +%s 2>/dev/null) ||
        { echo "the settings' [Rollout] schedule is unreadable (every=$every from=$from)" >&2; return 1; }
    IFS=, read -ra rollout_stage_list <<<"$stages"
    index=0
    [ "$now" -ge "$start" ] && index=$(((now - start) / seconds))
    [ "$index" -lt "${#rollout_stage_list[@]}" ] || index=$((${#rollout_stage_list[@]} - 1))
    echo "${rollout_stage_list[$index]}"
}
