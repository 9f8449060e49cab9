#!/usr/bin/env python3
"""Longest dependent chain through an executed instruction trace of one update (x86-64, AT&T
syntax, SSE code as g++ and clang emit without -march), from the quaternion loaded from the
Filter at the start to the quaternion stored back, backtracked from the last store.

Latencies (cycles), those of bench/chain_bound.py plus what compiled code adds:
    addss/subss/mulss (and ps)  3     sqrtss  15     psrld, psubd, shr, sub  1
    shufps, unpcklps, movlhps   1     xorps, andps  1  movss between registers (merge)  1
    movd/movq between files     3     register moves 0 (eliminated)
    a value stored to the stack and loaded back   9 (store-to-load forwarding, measured)

    compiled_chain.py TRACE [--path]
"""
import re
import sys
LAT = {'add':3,'mul':3,'sqrt':15,'logic':1,'shuf':1,'int':1,'movd':3,'fwd':9,'blend':1,'move':0}
E = (-10**6, None)
t, mem, alias = {}, {}, {}
info = []  # per instruction: (time, text, pred index)
def reg(r):
    r = r.strip().lstrip('%')
    g = {'eax':'rax','ebx':'rbx','ecx':'rcx','edx':'rdx','esi':'rsi','edi':'rdi','r8d':'r8','r9d':'r9','r10d':'r10','r11d':'r11','ebp':'rbp'}
    return g.get(r, r)
def memkey(op):
    m = re.match(r'(-?0x[0-9a-f]+|-?\d+)?\((%\w+)\)', op.strip())
    if not m: return None
    return (alias.get(m.group(2), m.group(2)), int(m.group(1), 0) if m.group(1) else 0)
def val(op):
    op = op.strip()
    if op.startswith('$'): return E
    k = memkey(op)
    if k:
        if k[0] == '%rip': return E
        if k in mem: return (mem[k][0] + LAT['fwd'], mem[k][1])
        if k[0] == '%rdi' and k[1] < 16: return (0, None)
        return E
    return t.get(reg(op), E)
def later(*vs): return max(vs, key=lambda v: v[0])
lines = [l.rstrip('\n').split('\t',1)[1] for l in open(sys.argv[1])]
stores = []
for idx, l in enumerate(lines):
    g = re.search(r'#\s*0x[0-9a-f]+\s*<(q[0-3])>', l)
    l = re.sub(r'\s+#.*', '', l)
    if g:  # the C interface's globals: read at the start, written at the end, like a Filter's q
        l = re.sub(r'-?0x[0-9a-f]+\(%rip\)', '%d(%%rdi)' % (4 * int(g.group(1)[1])), l)
    m = re.match(r'(\S+)\s*(.*)', l); op, args = m.group(1), m.group(2)
    ops = [a for a in re.split(r',(?![^(]*\))', args) if a] if args else []
    if op.startswith('v') and op not in ('vzeroupper',):
        # VEX/EVEX three-operand form: "vop src2, src1, dst" is dst = src1 op src2.
        op = op[1:]
        op = {'broadcastss': 'shufps', 'movd': 'movd'}.get(op, op)
        if len(ops) == 3 and not ops[0].strip().startswith('$'):
            src2, src1, dst = ops
            d = reg(dst)
            if op in ('xorps', 'pxor') and reg(src1) == reg(src2) and not memkey(src2):
                t[d] = E; info.append((None, l, None)); continue
            kind = ('add' if re.match(r'(add|sub)[sp][sd]$', op) else 'mul' if re.match(r'mul[sp][sd]$', op) else
                    'sqrt' if op.startswith('sqrt') else 'logic' if op in ('xorps','andps','andnps','orps','pxor','pand') else
                    'shuf' if re.match(r'(shufps|unpck|movhlps|movlhps|insertps|blendps|permil|perm)', op) else
                    'blend' if op == 'movss' else 'int')
            v = later(val(src1), val(src2))
            t[d] = (v[0] + LAT[kind], idx); info.append((t[d][0], l, v[1])); continue
        if op == 'shufps' and len(ops) == 2 and not memkey(ops[0]):
            d = reg(ops[1]); v = val(ops[0]); t[d] = (v[0] + 1, idx); info.append((t[d][0], l, v[1])); continue
    res = None
    if op.startswith(('j','call','ret','set','cmov','push','pop','nop','endbr')) or op in ('ucomiss','test','cmp','comiss'):
        info.append((None, l, None)); continue
    if len(ops) == 2:
        src, dst = ops
        if op == 'mov' and src.strip() == '%rdi': alias['%' + reg(dst)] = '%rdi'
        dk = memkey(dst)
        if dk:
            v = val(src)
            keys = [(dk[0], dk[1] + 4*i) for i in range(4)] if op in ('movups','movaps') else [dk]
            for k in keys: mem[k] = (v[0], idx)
            if dk[0] == '%rdi': stores.append(idx)
            info.append((v[0], l, v[1])); continue
        d = reg(dst)
        if memkey(src) and op in ('movups','movaps'):
            k = memkey(src); v = later(*[val('%d(%s)' % (k[1]+4*i, k[0])) for i in range(4)]); res = (v[0], v[1])
        elif memkey(src) and op in ('movss','movd','movq','mov','movdqa'):
            res = val(src)
        elif op in ('movaps','movdqa','mov'):
            res = val(src)
        elif op in ('pxor','xorps') and reg(src) == d:
            res = E
        else:
            kind = ('blend' if op == 'movss' else 'movd' if op in ('movd','movq') else
                    'add' if re.match(r'(add|sub)[sp][sd]$', op) else 'mul' if re.match(r'mul[sp][sd]$', op) else
                    'sqrt' if op.startswith('sqrt') else 'logic' if op in ('xorps','andps','andnps','orps','pxor','pand') else
                    'shuf' if re.match(r'(shufps|unpck|movshdup|movsldup|pshufd|movhlps|movlhps|insertps|blendps)', op) else 'int')
            deps = [val(src)] + ([] if op in ('movd','movq','lea') else [t.get(d, E)])
            v = later(*deps); res = (v[0] + LAT[kind], v[1])
        t[d] = (res[0], idx); info.append((res[0], l, res[1]))
    elif len(ops) == 3:
        imm, src, dst = ops; d = reg(dst)
        v = later(val(src), t.get(d, E)); t[d] = (v[0] + LAT['shuf' if 'shuf' in op else 'int'], idx)
        info.append((t[d][0], l, v[1]))
    elif len(ops) == 1:
        d = reg(ops[0]); v = t.get(d, E); t[d] = (v[0] + 1, idx); info.append((t[d][0], l, v[1]))
    else:
        info.append((None, l, None))
end = max(stores, key=lambda i: info[i][0])
print("chain %d cycles" % info[end][0])
if "--path" in sys.argv:
    path = []
    i = end
    while i is not None:
        path.append(i)
        i = info[i][2]
    for i in reversed(path):
        print("%4s  %s" % (info[i][0], info[i][1]))
