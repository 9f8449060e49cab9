# gdb script: steps through the first call of $fn and writes each executed instruction to $out.
import gdb

gdb.execute("set pagination off")
gdb.execute("break " + gdb.convenience_variable("fn").string())
gdb.execute("run")
sp = int(gdb.parse_and_eval("$sp"))
with open(gdb.convenience_variable("out").string(), "w") as out:
    while True:
        insn = gdb.execute("x/i $pc", to_string=True).split(":", 1)[1].strip()
        out.write("%x\t%s\n" % (int(gdb.parse_and_eval("$pc")), insn))
        if insn.startswith("ret") and int(gdb.parse_and_eval("$sp")) == sp:
            break
        gdb.execute("stepi", to_string=True)
