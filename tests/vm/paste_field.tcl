# A text field of Tk, for the X paste tests (x_paste_test.cpp): Tk's entry
# widget with its own bindings, which paste the CLIPBOARD on Ctrl+V and
# delete to the end of the line on Ctrl+K.
#
#   wish paste_field.tcl
#
# Lines on standard output:
#   READY          the field is mapped and has the keyboard focus
#   TEXT CONTENT   the field's content, after each change
# Lines on standard input:
#   SET TEXT       sets the content, with the insertion cursor at its start
# It ends with status 0 at the end of its standard input.
package require Tk

fconfigure stdout -encoding utf-8 -buffering line
fconfigure stdin -encoding utf-8 -buffering line
wm title . "orlune paste field"
wm geometry . +0+0
entry .field -textvariable content -width 40
pack .field
set content ""
trace add variable content write {apply {args {puts "TEXT $::content"}}}

proc command {} {
    if {[gets stdin line] < 0} {
        exit 0
    }
    if {[string match "SET *" $line]} {
        set ::content [string range $line 4 end]
        .field icursor 0
    }
}
fileevent stdin readable command

# update waits for the server (XSync) and handles the events that came, the
# focus change among them: a key typed after READY goes to the field.
tkwait visibility .field
focus -force .field
update
puts READY
