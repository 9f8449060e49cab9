# Fails when any of OBJECTS (a ;-list of object files) holds a fused multiply-add instruction,
# as OBJDUMP disassembles them: x86 vfmadd/vfmsub/vfnmadd/vfnmsub/vfmaddsub/vfmsubadd, AArch64
# fmla/fmls/fmadd/fmsub/fnmadd/fnmsub, 32-bit ARM vfma/vfms/vfnma/vfnms, RISC-V fmadd/fmsub/
# fnmadd/fnmsub. (32-bit ARM's VFP vmla/vmls are not fused: they round the product first, the
# same bits as a multiply and an add, which the traces confirm on that target.)
#   cmake -DOBJDUMP=objdump "-DOBJECTS=a.o;b.o" -P NoFusedMultiplyAdd.cmake
set(pattern "[ \t](v?fn?m(add|sub)(sub|add)?[a-z0-9.]*|fml[as][a-z0-9.]*|vfn?m[as][a-z0-9.]*)[ \t]")
set(found "")
foreach(object IN LISTS OBJECTS)
    execute_process(COMMAND ${OBJDUMP} -d ${object} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${OBJDUMP} -d ${object} failed")
    endif()
    string(REGEX MATCHALL "[^\n]*${pattern}[^\n]*" lines "${text}")
    foreach(line IN LISTS lines)
        get_filename_component(name ${object} NAME)
        string(APPEND found "${name}: ${line}\n")
    endforeach()
endforeach()
list(LENGTH OBJECTS count)
if(found)
    message(FATAL_ERROR "fused multiply-add instructions:\n${found}")
endif()
message(STATUS "${count} objects, no fused multiply-add")
