# Regenerates the icon PNGs and credential-header.png beside this file: run `tclsh make-icons.tcl` (plain Tcl 8.6, no Tk needed).
#
# Everything is drawn from simple shapes (rounded square, shield, tick) with
# supersampled coverage, and written as 8-bit RGBA PNGs by the small encoder
# below, so the corners stay smoothly transparent. Slow by design (pure Tcl,
# per pixel): it runs offline, never at program start.

set dir [file dirname [file normalize [info script]]]

# --- colours ------------------------------------------------------------------
set ACCENT     {37 99 235}    ;# #2563eb, the theme's accent
set GRAD_TOP   {52 115 242}   ;# gentle vertical gradient of the icon tile
set GRAD_BOT   {29 78 216}    ;# #1d4ed8
set WHITE      {255 255 255}

# --- PNG encoder (RGBA, 8 bit, filter "Up" on every row) ---------------------
proc png_chunk {type data} {
    set body $type$data
    return [binary format I [string length $data]]$body[binary format I [zlib crc32 $body]]
}

# rows: list of rows, each a flat list of bytes r g b a r g b a ...
proc png_write {file width height rows} {
    set raw ""
    set prev [lrepeat [expr {$width * 4}] 0]
    foreach row $rows {
        set out {}
        foreach b $row p $prev {
            lappend out [expr {($b - $p) & 255}]
        }
        append raw [binary format c 2][binary format c* $out]
        set prev $row
    }
    set png [binary format H* 89504e470d0a1a0a]
    append png [png_chunk IHDR [binary format IIccccc $width $height 8 6 0 0 0]]
    append png [png_chunk IDAT [zlib compress $raw 9]]
    append png [png_chunk IEND ""]
    set f [open $file wb]
    puts -nonewline $f $png
    close $f
}

# --- shapes ---------------------------------------------------------------------
# Rounded square: inside test, coordinates in pixels.
proc in_rounded {x y x0 y0 x1 y1 r} {
    if {$x < $x0 || $x > $x1 || $y < $y0 || $y > $y1} { return 0 }
    set cx [expr {$x < $x0 + $r ? $x0 + $r : ($x > $x1 - $r ? $x1 - $r : $x)}]
    set cy [expr {$y < $y0 + $r ? $y0 + $r : ($y > $y1 - $r ? $y1 - $r : $y)}]
    return [expr {($x - $cx) ** 2 + ($y - $cy) ** 2 <= $r * $r}]
}

# Shield, in its own unit coordinates: sx = (x - centre) / height, sy = (y - top) / height.
# Straight sides that curve into a point at the bottom, top edge dipping a little in the middle.
set SH_W    0.40   ;# half width
set SH_MID  0.42   ;# where the sides start to curve in
set SH_DIP  0.07   ;# how far the middle of the top edge dips
set SH_R    0.10   ;# rounding of the two top corners
proc in_shield {sx sy} {
    global SH_W SH_MID SH_DIP SH_R
    set ax [expr {abs($sx)}]
    if {$ax > $SH_W || $sy > 1.0} { return 0 }
    # top edge: dips towards the middle (smooth bump), with rounded corners
    set t [expr {$ax / $SH_W}]
    set top [expr {$SH_DIP * (1.0 - $t * $t) ** 2}]
    if {$sy < $top} { return 0 }
    if {$ax > $SH_W - $SH_R && $sy < $SH_R} {
        set dx [expr {$ax - ($SH_W - $SH_R)}]
        set dy [expr {$sy - $SH_R}]
        if {$dx * $dx + $dy * $dy > $SH_R * $SH_R} { return 0 }
    }
    if {$sy <= $SH_MID} { return 1 }
    set u [expr {($sy - $SH_MID) / (1.0 - $SH_MID)}]
    set hw [expr {$SH_W * (1.0 - $u ** 1.7) ** 0.85}]
    return [expr {$ax <= $hw}]
}

# Tick inside the shield, same unit coordinates: distance to a two-segment polyline.
set TICK {-0.17 0.47  -0.045 0.60  0.19 0.33}
set TICK_HALF 0.065
proc seg_dist2 {px py ax ay bx by} {
    set vx [expr {$bx - $ax}]; set vy [expr {$by - $ay}]
    set t [expr {(($px - $ax) * $vx + ($py - $ay) * $vy) / ($vx * $vx + $vy * $vy)}]
    if {$t < 0} { set t 0.0 } elseif {$t > 1} { set t 1.0 }
    return [expr {($px - $ax - $t * $vx) ** 2 + ($py - $ay - $t * $vy) ** 2}]
}
proc in_tick {sx sy} {
    global TICK TICK_HALF
    lassign $TICK x0 y0 x1 y1 x2 y2
    set h2 [expr {$TICK_HALF * $TICK_HALF}]
    return [expr {[seg_dist2 $sx $sy $x0 $y0 $x1 $y1] <= $h2 || [seg_dist2 $sx $sy $x1 $y1 $x2 $y2] <= $h2}]
}

proc mix {a b t} {
    lmap x $a y $b { expr {$x + ($y - $x) * $t} }
}

# --- rendering --------------------------------------------------------------------
# Renders width x height pixels with n x n samples per pixel. `paint` is a command
# prefix called with x y (pixel coordinates, fractional) that returns {r g b}, or {}
# where the picture is transparent. Returns rows for png_write.
proc render {width height n paint} {
    set rows {}
    set full [expr {$n * $n}]
    for {set py 0} {$py < $height} {incr py} {
        set row {}
        for {set px 0} {$px < $width} {incr px} {
            set r 0.0; set g 0.0; set b 0.0; set a 0
            for {set j 0} {$j < $n} {incr j} {
                set y [expr {$py + ($j + 0.5) / $n}]
                for {set i 0} {$i < $n} {incr i} {
                    set c [{*}$paint [expr {$px + ($i + 0.5) / $n}] $y]
                    if {$c eq ""} continue
                    lassign $c cr cg cb
                    set r [expr {$r + $cr}]; set g [expr {$g + $cg}]; set b [expr {$b + $cb}]
                    incr a
                }
            }
            if {$a == 0} {
                lappend row 0 0 0 0
            } else {
                lappend row [expr {round($r / $a)}] [expr {round($g / $a)}] [expr {round($b / $a)}] \
                    [expr {round(255.0 * $a / $full)}]
            }
        }
        lappend rows $row
    }
    return $rows
}

# Puts the white shield (top centre scx,sty, height sh, in pixels) over whatever
# `under` paints; the tick is cut out in `tickcolour` (no tick when that is empty).
proc with_shield {under scx sty sh tickcolour x y} {
    global WHITE
    set c [{*}$under $x $y]
    if {$c eq ""} { return {} }
    set sx [expr {($x - $scx) / $sh}]
    set sy [expr {($y - $sty) / $sh}]
    if {[in_shield $sx $sy]} {
        return [expr {$tickcolour ne "" && [in_tick $sx $sy] ? $tickcolour : $WHITE}]
    }
    return $c
}

# Background of the app icon: a rounded tile with a soft vertical gradient.
proc tile {size x y} {
    global GRAD_TOP GRAD_BOT
    set m [expr {$size <= 16 ? 0.5 : $size / 16.0}]
    set r [expr {$size * 0.22}]
    if {![in_rounded $x $y $m $m [expr {$size - $m}] [expr {$size - $m}] $r]} { return {} }
    return [mix $GRAD_TOP $GRAD_BOT [expr {$y / double($size)}]]
}

proc flat {colour x y} { return $colour }

# size -> shield height as a share of the tile, and whether it carries the tick
# (at 16 px a tick only blurs: a plain, larger shield reads better).
foreach {size share tick} {256 0.60 1  128 0.60 1  32 0.66 1  16 0.72 0} {
    set n [expr {$size >= 128 ? 4 : 8}]
    set sh [expr {$size * $share}]
    set sty [expr {($size - $sh) / 2.0 + $size * 0.01}]
    set paint [list with_shield [list tile $size] [expr {$size / 2.0}] $sty $sh [expr {$tick ? $ACCENT : ""}]]
    set rows [render $size $size $n $paint]
    png_write [file join $dir icon-$size.png] $size $size $rows
    puts "icon-$size.png"
}

# Credential dialog header: flat accent banner, 32 px white shield at the left.
set W 420; set H 64
set rows [render $W $H 4 [list with_shield [list flat $ACCENT] [expr {16 + 32 * $SH_W}] 16.0 32.0 $ACCENT]]
png_write [file join $dir credential-header.png] $W $H $rows
puts credential-header.png

# --- controls sprite: check box, radio button and chevron pictures ---------------------
# One row of square cells (16 px in controls.png, 32 px in controls@2x.png), in
# this order; vantrel.tcl cuts them apart with `image copy` (keep both in step):
set CELLS {
    check-off check-off-hover check-on check-on-hover check-off-disabled check-on-disabled check-mixed
    radio-off radio-off-hover radio-on radio-on-hover radio-off-disabled radio-on-disabled
    down down-hover down-disabled up up-hover up-disabled right
}
# Colours, as in vantrel.tcl's colors array.
set C(card)       {255 255 255}
set C(border)     {182 191 202}   ;# borderhover #b6bfca
set C(accent)     $ACCENT
set C(accenthover) {29 78 216}    ;# #1d4ed8
set C(disabledbg) {238 240 243}   ;# #eef0f3
set C(cardborder) {223 227 232}   ;# #dfe3e8
set C(accentdisabled) {195 202 211} ;# #c3cad3
set C(muted)      {95 107 122}    ;# #5f6b7a
set C(fg)         {31 41 51}      ;# #1f2933
set C(disabledfg) {154 165 177}   ;# #9aa5b1

proc near_polyline {x y half points} {
    set h2 [expr {$half * $half}]
    foreach {ax ay} [lrange $points 0 end-2] {bx by} [lrange $points 2 end] {
        if {$bx eq ""} break
        if {[seg_dist2 $x $y $ax $ay $bx $by] <= $h2} { return 1 }
    }
    return 0
}

# Paints cell `name` at unit coordinates (0..16 across the cell).
proc control_cell {name x y} {
    global C
    switch -glob -- $name {
        check-* {
            switch -- $name {
                check-off          { set fill $C(card) ; set edge $C(border) ; set mark "" }
                check-off-hover    { set fill $C(card) ; set edge $C(accent) ; set mark "" }
                check-on           { set fill $C(accent) ; set edge $C(accent) ; set mark tick }
                check-on-hover     { set fill $C(accenthover) ; set edge $C(accenthover) ; set mark tick }
                check-off-disabled { set fill $C(disabledbg) ; set edge $C(cardborder) ; set mark "" }
                check-on-disabled  { set fill $C(accentdisabled) ; set edge $C(accentdisabled) ; set mark tick }
                check-mixed        { set fill $C(accent) ; set edge $C(accent) ; set mark dash }
            }
            if {![in_rounded $x $y 1 1 15 15 3]} { return {} }
            if {![in_rounded $x $y 2 2 14 14 2]} { return $edge }
            if {$mark eq "tick" && [near_polyline $x $y 0.95 {4.4 8.2 6.9 10.7 11.6 5.6}]} { return $C(card) }
            if {$mark eq "dash" && [near_polyline $x $y 1.0 {4.5 8 11.5 8}]} { return $C(card) }
            return $fill
        }
        radio-* {
            switch -- $name {
                radio-off          { set fill $C(card) ; set edge $C(border) ; set dot 0 }
                radio-off-hover    { set fill $C(card) ; set edge $C(accent) ; set dot 0 }
                radio-on           { set fill $C(accent) ; set edge $C(accent) ; set dot 1 }
                radio-on-hover     { set fill $C(accenthover) ; set edge $C(accenthover) ; set dot 1 }
                radio-off-disabled { set fill $C(disabledbg) ; set edge $C(cardborder) ; set dot 0 }
                radio-on-disabled  { set fill $C(accentdisabled) ; set edge $C(accentdisabled) ; set dot 1 }
            }
            set d2 [expr {($x - 8) ** 2 + ($y - 8) ** 2}]
            if {$d2 > 49} { return {} }
            if {$dot && $d2 <= 9} { return $C(card) }
            if {$d2 > 36} { return $edge }
            return $fill
        }
        down* - up* - right* {
            set colour [switch -glob -- $name { *-hover { set C(fg) } *-disabled { set C(disabledfg) } default { set C(muted) } }]
            set points [switch -glob -- $name {
                down* { list 4.5 6.5 8 10 11.5 6.5 }
                up*   { list 4.5 9.5 8 6 11.5 9.5 }
                right* { list 6.5 4.5 10 8 6.5 11.5 }
            }]
            return [expr {[near_polyline $x $y 0.8 $points] ? $colour : {}}]
        }
    }
}

proc controls {cell x y} {
    global CELLS
    set k [expr {int($x / $cell)}]
    set u [expr {$cell / 16.0}]
    return [control_cell [lindex $CELLS $k] [expr {($x - $k * $cell) / $u}] [expr {$y / $u}]]
}

foreach {cell file n} {16 controls.png 8  32 controls@2x.png 4} {
    set rows [render [expr {$cell * [llength $CELLS]}] $cell $n [list controls $cell]]
    png_write [file join $dir $file] [expr {$cell * [llength $CELLS]}] $cell $rows
    puts $file
}
