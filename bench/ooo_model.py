#!/usr/bin/env python3
"""The compiled update's own chain, and its cycles on a model of an out-of-order core, from an
executed instruction trace of one update (x86-64, AT&T syntax, as bench/compiled_chain.sh
records it).

--chain: the longest chain of dependent instructions from the quaternion's loads to its stores,
as bench/chain_bound.py counts it for the formulas, with what compiled code adds priced in (a
value spilled to the stack and loaded back, a move between register files, a shuffle).
Registers are tracked whole, not by lane, so a shuffle that packs the results can add a cycle.

Otherwise: how much longer the update takes when every instruction also competes for the
core's execution ports. The traced update is repeated; each copy's quaternion loads wait for
the previous copy's stores (store-to-load forwarding), its sensor readings arrive with a cache
load at the start of the copy. Instructions enter in program order, a few per cycle, into a
window of limited size, and each cycle every port takes the oldest instruction whose operands
are ready, which is how the core picks too: an instruction on the chain that comes late in
program order can wait behind older ones that are not on it. Deterministic, unlike the
timings, and within a few percent of them here; it is the tool that chose the filter's
statement order.

Model (AMD Zen 4, simplified): dispatch 6 per cycle, window 320 instructions;
    ports   multiply 2, add 2, shuffle 2 (shared with one multiply and one add port),
            other vector ops 4 (shared), vector-to-general moves 1, integer 4, load 3, store 2
    cycles  add/sub/mul 3, sqrt 15, shuffle/logic/integer 1, movd 3, register move 0,
            load 7, store-to-load forwarding 9 (quaternion and stack spills)

    ooo_model.py TRACE [--chain] [--path] [--iterations N]
"""
import argparse
import re

PORTS = {'mul': (0, 1), 'add': (2, 3), 'shuf': (1, 2), 'vec': (0, 1, 2, 3), 'sqrt': (1,),
         'movd': (4,), 'alu': (10, 11, 12, 13), 'load': (20, 21, 22), 'store': (30, 31),
         'move': ()}
LATENCY = {'mul': 3, 'add': 3, 'shuf': 1, 'vec': 1, 'sqrt': 15, 'movd': 3, 'alu': 1,
           'load': 0, 'store': 0, 'move': 0}
LOAD, FORWARD, WIDTH, WINDOW = 7, 9, 6, 320
ARGUMENTS = {'xmm%d' % i for i in range(9)}  # the sensor readings, loaded by the caller

GPR = {'eax': 'rax', 'ebx': 'rbx', 'ecx': 'rcx', 'edx': 'rdx', 'esi': 'rsi', 'edi': 'rdi',
       'r8d': 'r8', 'r9d': 'r9', 'r10d': 'r10', 'r11d': 'r11', 'ebp': 'rbp'}


def reg(r):
    r = r.strip().lstrip('%')
    m = re.match(r'[xyz]mm(\d+)', r)
    return 'xmm' + m.group(1) if m else GPR.get(r, r)


THIS = {'%rdi'}  # registers holding the Filter's address (`this`, and copies of it)


def memory(op, comment):
    """Key of a memory operand: ('q', i) for the quaternion (a Filter's or the globals)."""
    m = re.match(r'(-?0x[0-9a-f]+|-?\d+)?\((%\w+)\)', op.strip())
    if not m:
        return None
    base, disp = m.group(2), int(m.group(1), 0) if m.group(1) else 0
    if base == '%rip':
        g = re.search(r'<(q[0-3])>', comment)
        return ('q', int(g.group(1)[1])) if g else ('constant', disp)
    if base in THIS and disp < 16:
        return ('q', disp // 4)
    return (base, disp)


def kind(op):
    o = op[1:] if op.startswith('v') else op
    if re.match(r'mul[sp][sd]$', o):
        return 'mul'
    if re.match(r'(add|sub|addsub)[sp][sd]$', o):
        return 'add'
    if o.startswith('sqrt'):
        return 'sqrt'
    if re.match(r'(shufps|unpck|movhlps|movlhps|insertps|blendps|p?broadcast|pshufd|movs[lh]dup|'
                r'permil|permi2|extractps|movddup)', o):
        return 'shuf'
    if o in ('xorps', 'andps', 'andnps', 'orps', 'pxor', 'pand', 'psrld', 'psrlvd', 'psubd',
             'paddd', 'pslld', 'ucomiss', 'comiss', 'movss', 'movsd'):
        return 'vec'
    if o in ('movd', 'movq'):
        return 'movd'
    return 'alu'


def parse(path):
    """Per instruction: (kind, source registers, destination, stored keys, loaded key, text)."""
    out = []
    for line in open(path):
        text = line.rstrip('\n').split('\t', 1)[1]
        comment = text.split('#', 1)[1] if '#' in text else ''
        text = re.sub(r'\s+#.*', '', text)
        op, args = re.match(r'(\S+)\s*(.*)', text).groups()
        ops = [x.strip() for x in re.split(r',(?![^(]*\))', args) if x.strip()] if args else []
        if op.startswith(('j', 'call', 'ret', 'nop', 'endbr', 'push', 'pop')):
            out.append(('alu', [], None, [], None, text))
            continue
        k = kind(op)
        if op == 'mov' and len(ops) == 2 and ops[0] in THIS:
            THIS.add(ops[1])
        if len(ops) == 2 and memory(ops[1], comment):  # store
            key = memory(ops[1], comment)
            keys = [key]
            if re.match(r'v?mov(ups|aps|dqu|dqa)', op) and key[0] == 'q':
                keys = [('q', i) for i in range(4)]
            elif re.match(r'v?movlps|v?movq', op) and key[0] == 'q':
                keys = [key, ('q', key[1] + 1)]
            out.append(('store', [reg(ops[0])], None, keys, None, text))
            continue
        sources, dest, load = [], None, None
        if len(ops) == 4:  # vop $imm, src2, src1, dst
            _, s2, s1, d = ops
            dest, load = reg(d), memory(s2, comment)
            sources = [reg(s1)] + ([] if load else [reg(s2)])
        elif op.startswith('v') and len(ops) == 3 and not ops[0].startswith('$'):
            s2, s1, d = ops
            dest, load = reg(d), memory(s2, comment)
            sources = [reg(s1)] + ([] if load else [reg(s2)])
            if op in ('vxorps', 'vpxor') and reg(s1) == reg(s2):
                sources = []
            if op.startswith('vpermi2'):  # the destination is an operand too
                sources.append(dest)
        elif len(ops) == 2:
            s, d = ops
            dest, load = reg(d), memory(s, comment)
            sources = [] if load else [reg(s)]
            if re.match(r'v?movss$', op) and load:
                k = 'load'
            elif re.match(r'v?mov(aps|dqa|ups|dqu)$', op) or op == 'mov':
                k = 'load' if load else 'move'
            elif op in ('xorps', 'pxor') and sources == [dest]:
                sources = []
            elif op not in ('movd', 'movq', 'lea', 'vmovd'):
                sources.append(dest)
        elif len(ops) == 3:
            _, s, d = ops
            dest, load = reg(d), memory(s, comment)
            sources = [] if load else [reg(s)]
            if 'shufps' in op and not op.startswith('v'):
                sources.append(dest)
        elif len(ops) == 1:
            dest = reg(ops[0])
            sources = [dest]
        out.append((k, sources, dest, [], load, text))
    return out


def simulate(code, iterations):
    n = len(code)
    total = n * iterations
    deps = [None] * total  # per instruction: [(producer or 'start', added latency)]
    done = [None] * total  # cycle its result is ready
    entered = [None] * total
    start = {}
    stores = {}  # (copy, key) -> storing instruction
    writer = {}

    def enter(i, cycle):
        copy, (k, sources, dest, keys, load, _) = i // n, code[i % n]
        if i % n == 0:
            writer.clear()
            start[copy] = cycle
        d = []
        for s in sources:
            if s in writer:
                d.append((writer[s], 0))
            elif s in ARGUMENTS:
                d.append(('start', LOAD))
        if load is not None:
            if load[0] == 'q':
                if (copy - 1, load) in stores:
                    d.append((stores[(copy - 1, load)], FORWARD))
            elif (copy, load) in stores:
                d.append((stores[(copy, load)], FORWARD))
            else:
                d.append(('start', LOAD))
        for key in keys:
            stores[(copy, key)] = i
        if dest:
            writer[dest] = i
        deps[i] = d
        entered[i] = cycle

    window, waiting, cycle, nxt = [], [], 0, 0
    while (nxt < total or window) and cycle < 100 * total:
        while window and done[window[0]] is not None and done[window[0]] <= cycle:
            window.pop(0)
        for _ in range(WIDTH):
            if nxt == total or len(window) == WINDOW:
                break
            enter(nxt, cycle)
            window.append(nxt)
            waiting.append(nxt)
            nxt += 1
        busy, left = set(), []
        for i in waiting:  # oldest first
            ready = entered[i] + 1
            for p, extra in deps[i]:
                if p == 'start':
                    ready = max(ready, start[i // n] + extra)
                elif done[p] is None:
                    ready = None
                    break
                else:
                    ready = max(ready, done[p] + extra)
            if ready is None or ready > cycle:
                left.append(i)
                continue
            k = code[i % n][0]
            if k == 'move':
                done[i] = ready
                continue
            free = [p for p in PORTS[k] if p not in busy]
            if not free:
                left.append(i)
                continue
            busy.add(free[0])
            done[i] = cycle + LATENCY[k]
        waiting = left
        cycle += 1
    return done, deps


def chain(code):
    """Longest dependent chain of one copy, from the quaternion's loads (cycle 0) to its stores:
    every port free, every reading and constant ready long before."""
    done, deps, writer, stores = [], [], {}, {}
    for i, (k, sources, dest, keys, load, _) in enumerate(code):
        d = [(writer[s], 0) for s in sources if s in writer]
        if load is not None and load[0] != 'q' and load in stores:
            d.append((stores[load], FORWARD))
        t = max([done[p] + e for p, e in d], default=0 if load and load[0] == 'q' else -10**6)
        done.append(t + LATENCY[k])
        deps.append(d)
        for key in keys:
            stores[key] = i
        if dest:
            writer[dest] = i
    return done, deps


def critical(done, deps, last, first=0):
    """The instructions on the longest way to `last`, oldest first."""
    path, i = [], last
    while i is not None and i >= first:
        path.append(i)
        producers = [(done[p] + e, p) for p, e in deps[i] if p != 'start']
        i = max(producers)[1] if producers else None
    return path[::-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('trace')
    ap.add_argument('--iterations', type=int, default=40)
    ap.add_argument('--chain', action='store_true', help='the dependent chain alone, no ports')
    ap.add_argument('--path', action='store_true', help='print the instructions on the chain')
    a = ap.parse_args()
    code = parse(a.trace)
    n = len(code)
    quaternion = [j for j in range(n) if code[j][0] == 'store' and code[j][3][0][0] == 'q']
    if a.chain:
        done, deps = chain(code)
        last = max(quaternion, key=lambda j: done[j])
        print('chain %d cycles' % done[last])
        path = critical(done, deps, last)
    else:
        done, deps = simulate(code, a.iterations)
        ends = [max(done[k * n + j] for j in quaternion) for k in range(a.iterations)]
        first, last = a.iterations // 4, a.iterations - 1
        print('%.1f cycles per update' % ((ends[last] - ends[first]) / (last - first)))
        path = critical(done, deps, max((last * n + j for j in quaternion), key=lambda x: done[x]),
                        last * n)
    if a.path:
        base = done[path[0]] - LATENCY[code[path[0] % n][0]]
        for i in path:
            print('%5d  %s' % (done[i] - base, code[i % n][5]))


if __name__ == '__main__':
    main()
