#!/bin/bash
# An HA pair on one machine: hosts A and B, each a network and mount
# namespace joined by a veth link, each with tmpfs over /usr/dorq and
# /var/lock/subsys, its own stand-in port mapper, service scripts that keep
# a running state, a control device whose reset ends the host's daemon, and
# a shared secret both hosts authenticate with.
#   pair.sh QVHAMGR DAEMON SIMPMD
# Exit 0: every step held; 77: the machine cannot host the pair; else the
# failing step is printed.
set -u
QVHAMGR=$1 DAEMON=$2 SIMPMD=$3

[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for t in unshare nsenter ip setsid; do
    command -v $t >/dev/null || { echo "no $t"; exit 77; }
done

W=$(mktemp -d /tmp/qvhapair.XXXXXX)
declare -A HOLDER DPID PPID_ ADDR PEER
ADDR[A]=10.231.$(( $$ % 200 )).1
ADDR[B]=10.231.$(( $$ % 200 )).2
PEER[A]=${ADDR[B]}
PEER[B]=${ADDR[A]}
# Both hosts share a secret: every connection, to the peer's daemon and to
# the port mapper, authenticates.
SECRET=qvpair$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')

cleanup() {
    for h in A B; do
        [ -n "${DPID[$h]:-}" ] && kill -KILL -- -"${DPID[$h]}" 2>/dev/null
        [ -n "${PPID_[$h]:-}" ] && kill -KILL -- -"${PPID_[$h]}" 2>/dev/null
        [ -n "${HOLDER[$h]:-}" ] && kill -KILL "${HOLDER[$h]}" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$W"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; cat $W/qv.err 2>/dev/null | tail -5; for h in A B; do in_ $h env $(env_) "$QVHAMGR" -m status </dev/null; ls -la /usr/dorq/zrfs/debug 2>/dev/null; done; for h in A B; do echo "--- $h"; in_ $h sh -c 'cat /usr/dorq/zrfs/debug/hamgr_cmds_trace /usr/dorq/sim/calls /usr/dorq/sim/ctl.log /usr/dorq/sim/pm.log /usr/dorq/zrfs/debug/ha_mgr.out 2>/dev/null | tail -40'; done; exit 1; }

# Bounded wait for a condition (a command), 30 seconds at most.
await() {
    local what=$1; shift
    for _ in $(seq 1 300); do "$@" && return 0; sleep 0.1; done
    fail "waited for $what"
}

# A directory this machine lacks appears only inside the hosts' namespaces,
# through a read-only overlay of its parent: nothing outside changes (a
# directory made here and removed at the end would also take the mounts of
# a run beside this one with it).
PREP=
for d in /usr/dorq /var/lock/subsys; do
    [ -d $d ] && continue
    p=$(realpath -m "$(dirname $d)")
    [ -d "$p" ] || { echo "no $p"; exit 77; }
    o=$W/lower$(echo "$p" | tr / _)
    mkdir -p "$o/$(basename $d)"
    PREP="$PREP mount -t overlay qvha -o lowerdir=$o:$p $p &&"
done

in_() { local h=$1; shift; nsenter -t "${HOLDER[$h]}" -n -m -- "$@"; }
env_() { echo ZRFSROOT=/usr/dorq/zrfs WATCHER_NODETACH=1 WATCHER_NORESTART=1 QVTEST_CTL_RECORD=/usr/dorq/sim/ctl.log; }

for h in A B; do
    unshare -n -m --propagation private sh -c "$PREP mount -t tmpfs qvha /usr/dorq && mount -t tmpfs qvha /var/lock/subsys && touch $W/$h.ready && exec sleep 100000; touch $W/$h.cannot" &
    HOLDER[$h]=$!
done
for h in A B; do
    await "host $h" test -f $W/$h.ready -o -f $W/$h.cannot
    [ -f $W/$h.cannot ] && { echo "no private /usr/dorq and /var/lock/subsys"; exit 77; }
done

VA=qvA$(( $$ % 100000 )) VB=qvB$(( $$ % 100000 ))
ip link add $VA netns "${HOLDER[A]}" type veth peer name $VB netns "${HOLDER[B]}" || { echo "no veth"; exit 77; }
for h in A B; do
    dev=$VA; [ $h = B ] && dev=$VB
    in_ $h ip link set lo up
    in_ $h ip addr add ${ADDR[$h]}/24 dev $dev
    in_ $h ip link set $dev up
    in_ $h sh -c "
        mkdir -p /usr/dorq/install /usr/dorq/bin /usr/dorq/util /usr/dorq/sim /usr/dorq/zrfs/config /usr/dorq/zrfs/debug /usr/dorq/zrfs/ras /usr/dorq/zrfs/install
        touch /usr/dorq/install/.qvtw_ha_configured
        echo '${PEER[$h]}' > /usr/dorq/zrfs/config/ha_peer
        (umask 077; echo '$SECRET' > /usr/dorq/zrfs/config/.auth_secret)
        cat > /usr/dorq/bin/DSM_control <<'EOF'
#!/bin/sh
echo \"DSM_control \$*\" >> /usr/dorq/sim/calls
[ -f /usr/dorq/sim/running ]
EOF
        cat > /usr/dorq/bin/service <<'EOF'
#!/bin/sh
echo \"service \$*\" >> /usr/dorq/sim/calls
case \"\$2\" in
start) touch /usr/dorq/sim/running ;;
stop) [ -f /usr/dorq/sim/stop_fails ] && exit 1; rm -f /usr/dorq/sim/running ;;
esac
exit 0
EOF
        cat > /usr/dorq/util/syncha.sh <<'EOF'
#!/bin/sh
echo \"syncha \$*\" >> /usr/dorq/sim/calls
EOF
        chmod 755 /usr/dorq/bin/* /usr/dorq/util/syncha.sh"
done

start_host() {
    local h=$1
    rm -f $W/$h.pmd $W/$h.daemon
    # Each runs as a session leader that wrote its pid: the group to end.
    in_ $h setsid sh -c "echo \$\$ > $W/$h.pmd; exec env $(env_) '$SIMPMD' --altport 5164 --record /usr/dorq/sim/pm.log" </dev/null >/dev/null 2>&1 &
    in_ $h env $(env_) setsid sh -c "echo \$\$ > $W/$h.daemon; exec '$DAEMON' localhost" </dev/null >/dev/null 2>&1 &
    await "pids of $h" test -s $W/$h.pmd -a -s $W/$h.daemon
    PPID_[$h]=$(cat $W/$h.pmd)
    DPID[$h]=$(cat $W/$h.daemon)
    await "daemon $h" sh -c "nsenter -t ${HOLDER[$h]} -n -m -- env $(env_) $QVHAMGR -m status </dev/null 2>/dev/null | grep -qv error"
}
kill_host() {
    local h=$1
    kill -KILL -- -"${DPID[$h]}" -"${PPID_[$h]}" 2>/dev/null
    await "host $h ended" sh -c "! kill -0 -- -${DPID[$h]} 2>/dev/null && ! kill -0 -- -${PPID_[$h]} 2>/dev/null"
    DPID[$h]= PPID_[$h]=
}
qv() { local h=$1; shift; in_ $h env $(env_) "$QVHAMGR" "$@" </dev/null 2>>$W/qv.err; }
expect_state() {
    local h=$1 want=$2 got
    got=$(qv $h -m status)
    [ "$got" = "$want" ] || fail "$h status: got $got, want $want"
}
has() { in_ $1 grep -q "$3" "$2"; }
# The stand-in port mappers append to their records from a loop of their
# own, after they answered: what a record must show is waited for.

start_host A
start_host B
echo "pair up: A ${ADDR[A]}, B ${ADDR[B]}"

expect_state A ":default:stopped:default:stopped:"
qv A config >/dev/null || fail "config on A"
expect_state A ":config:running:locked:stopped:"
qv A stop >/dev/null || fail "stop on A"
expect_state A ":default:stopped:default:stopped:"
qv A start >/dev/null || fail "start on A"
expect_state A ":default:running:default:running:"
await "B read the mirror after its start" has B /usr/dorq/sim/calls "syncha"
echo "config, stop, start: ok"

qv A --primary >/dev/null || fail "A --primary"
await "A's port mapper saw operation 4" has A /usr/dorq/sim/pm.log "hamon-op 4"
expect_state A ":default:primary:default:running:"

kill_host A
qv B peerdown >/dev/null || fail "peerdown on B"
expect_state B ":default:running:peerdown:unknown:"
qv B --primary >/dev/null || fail "B --primary"
await "B's port mapper saw operation 4" has B /usr/dorq/sim/pm.log "hamon-op 4"
echo "failover to B: ok"

# The returning peer is answered 3/24; the survivor stops its service.
start_host A
qv A status >/dev/null
await "B's service stopped" in_ B sh -c '! test -f /usr/dorq/sim/running'
has B /usr/dorq/sim/calls "service zrfs stop" || fail "B stopped its service"
echo "returning peer: ok"

# Again, with a stop that fails: the survivor resets through its hook.
kill_host A
qv B peerdown >/dev/null || fail "peerdown on B again"
in_ B sh -c 'touch /usr/dorq/sim/running /usr/dorq/sim/stop_fails'
start_host A
qv A status >/dev/null
await "B reset" has B /usr/dorq/sim/ctl.log "^reset"
await "B's daemon ended" sh -c "! kill -0 -- -${DPID[B]} 2>/dev/null"
echo "failed stop resets: ok"

qv A force smith >/dev/null
await "A reset" has A /usr/dorq/sim/ctl.log "^reset"
echo "force smith: ok"

for h in A B; do
    await "an authenticated sender at $h's port mapper" has $h /usr/dorq/sim/pm.log "^authenticated"
    ! has $h /usr/dorq/sim/pm.log "auth-failed" || fail "$h's port mapper refused an unauthenticated sender"
done
echo "every connection authenticated: ok"
exit 0
