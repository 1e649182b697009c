# Vantrel desktop theme: named fonts, the window icons and the ttk theme "vantrel".
#
# Sourced once into the window's Tk 8.6 interpreter before anything is built; safe
# to source again (nothing is created twice, settings are simply re-applied). It
# does not switch themes itself: the program does `ttk::setTheme vantrel`.
#
# Look: light grey window, white cards with a thin border, a tinted sidebar, dark
# text and one accent blue for the primary button, focus, selection and progress.
# Spacing follows an 8-pixel grid. Sizes of fonts are in points, so they follow
# `tk scaling`.

namespace eval ::vantrel::theme {
    # One place for every colour the theme uses (also handy for canvas drawings).
    variable colors
    array set colors {
        bg            #f6f7f9
        fg            #1f2933
        muted         #5f6b7a
        disabledfg    #9aa5b1
        disabledbg    #eef0f3
        card          #ffffff
        cardborder    #dfe3e8
        border        #cfd5dd
        borderhover   #b6bfca
        sidebar       #e9edf3
        sidebarhover  #dde3ec
        sidebarpress  #d3dbe6
        accent        #2563eb
        accenthover   #1d4ed8
        accentpress   #1e40af
        accentsoft    #dbe6fd
        accentring    #7ea4f3
        accentdisabled #c3cad3
        buttonhover   #f1f4f8
        buttonpress   #e4e9ef
        trough        #e6eaf0
        thumb         #c3cad4
        thumbhover    #a9b3bf
        heading       #eef1f5
        success       #15803d
        warning       #b45309
        danger        #b91c1c
        tooltipbg     #fffbe6
        tooltipborder #d9cc99
    }
}

# The rest runs in a procedure body (apply): no variable of the caller or of the
# global namespace is read or written.
apply {{} {
    variable colors
    set dir [file dirname [file normalize [info script]]]

    # --- fonts --------------------------------------------------------------------
    # Created only when missing, so a program (or a user setting) may have made them
    # first with other sizes. Positive sizes are points and follow `tk scaling`.
    set family [font actual TkDefaultFont -family]
    foreach {name size weight} {
        VantrelText    10 normal
        VantrelStrong  10 bold
        VantrelSmall    9 normal
        VantrelHeading 13 bold
        VantrelTitle   16 bold
        VantrelStatus  14 bold
    } {
        if {$name ni [font names]} {
            font create $name -family $family -size $size -weight $weight
        }
    }

    # --- icons --------------------------------------------------------------------
    foreach size {256 128 32 16} {
        if {"vantrel-$size" ni [image names]} {
            image create photo vantrel-$size -file [file join $dir icon-$size.png]
        }
    }

    # Pictures of check boxes, radio buttons and chevrons: one sprite per scale, cut
    # into named images with `image copy` (cells in the order make-icons.tcl draws
    # them). The double-size set is for high-density screens (about 170 dpi and up).
    set cells {
        check-off check-off-hover check-on check-on-hover check-off-disabled check-on-disabled check-mixed
        radio-off radio-off-hover radio-on radio-on-hover radio-off-disabled radio-on-disabled
        down down-hover down-disabled up up-hover up-disabled right
    }
    set cell [expr {[tk scaling] >= 2.3 ? 32 : 16}]
    if {"vantrel-check-off" ni [image names]} {
        set sheet [image create photo -file [file join $dir [expr {$cell == 32 ? "controls@2x.png" : "controls.png"}]]]
        set x 0
        foreach name $cells {
            image create photo vantrel-$name -width $cell -height $cell
            vantrel-$name copy $sheet -from $x 0 [expr {$x + $cell}] $cell
            incr x $cell
        }
        image delete $sheet
        # The spin box arrows are the middle half of the chevron cells.
        foreach name {down down-hover down-disabled up up-hover up-disabled} {
            image create photo vantrel-spin-$name
            vantrel-spin-$name copy vantrel-$name -from 0 [expr {$cell / 4}] $cell [expr {$cell * 3 / 4}]
        }
        # An empty picture: no open/close mark on tree items without children.
        image create photo vantrel-blank -width $cell -height $cell
        # A one-pixel image for separators (stretched by ttk).
        image create photo vantrel-line -width 1 -height 1
        vantrel-line put $colors(cardborder) -to 0 0 1 1
    }
    set cell [image width vantrel-check-off]

    # --- the ttk theme ------------------------------------------------------------
    if {"vantrel" ni [ttk::style theme names]} {
        ttk::style theme create vantrel -parent clam
    }

    # Classic Tk parts that ttk widgets show: the combobox's drop-down list.
    option add *TCombobox*Listbox.background $colors(card) widgetDefault
    option add *TCombobox*Listbox.foreground $colors(fg) widgetDefault
    option add *TCombobox*Listbox.selectBackground $colors(accent) widgetDefault
    option add *TCombobox*Listbox.selectForeground #ffffff widgetDefault
    option add *TCombobox*Listbox.font VantrelText widgetDefault
    option add *TCombobox*Listbox.borderWidth 4 widgetDefault
    option add *TCombobox*Listbox.relief flat widgetDefault
    option add *TCombobox*Listbox.activeStyle none widgetDefault
    option add *TCombobox*Listbox.highlightThickness 0 widgetDefault

    ttk::style theme settings vantrel {
        # A derived theme starts with no style settings at all: everything is set here.
        ttk::style configure . \
            -background $colors(bg) \
            -foreground $colors(fg) \
            -font VantrelText \
            -bordercolor $colors(border) \
            -lightcolor $colors(bg) \
            -darkcolor $colors(bg) \
            -troughcolor $colors(trough) \
            -focuscolor $colors(accent) \
            -focusthickness 1 \
            -selectbackground $colors(accent) \
            -selectforeground #ffffff \
            -selectborderwidth 0 \
            -fieldbackground $colors(card) \
            -insertcolor $colors(fg) \
            -insertwidth 1 \
            -arrowcolor $colors(muted)
        ttk::style map . \
            -foreground [list disabled $colors(disabledfg)] \
            -selectbackground [list !focus $colors(accentsoft)] \
            -selectforeground [list !focus $colors(fg)]

        # Frames and labels
        ttk::style configure TFrame -background $colors(bg) -borderwidth 0 -relief flat
        ttk::style configure TLabel -background $colors(bg) -foreground $colors(fg) -font VantrelText
        ttk::style configure Title.TLabel -font VantrelTitle
        ttk::style configure Heading.TLabel -font VantrelHeading
        ttk::style configure Muted.TLabel -foreground $colors(muted) -font VantrelSmall
        ttk::style configure Link.TLabel -foreground $colors(accent)
        ttk::style map Link.TLabel -foreground [list disabled $colors(disabledfg) active $colors(accenthover)]

        # Cards: white panels with a 1-pixel border. (A ttk::frame takes its inner
        # spacing only from its own -padding option, e.g. -padding 16, not from a style.)
        ttk::style configure Card.TFrame -background $colors(card) \
            -bordercolor $colors(cardborder) -lightcolor $colors(card) -darkcolor $colors(card) \
            -relief solid -borderwidth 1
        # Rows inside a card: white, no border of their own.
        ttk::style configure Inner.Card.TFrame -background $colors(card) -borderwidth 0 -relief flat
        ttk::style configure Card.TLabel -background $colors(card)
        ttk::style configure Muted.Card.TLabel -background $colors(card) \
            -foreground $colors(muted) -font VantrelSmall
        ttk::style configure Heading.Card.TLabel -background $colors(card) -font VantrelHeading
        ttk::style configure Title.Card.TLabel -background $colors(card) -font VantrelTitle
        ttk::style configure Link.Card.TLabel -background $colors(card) -foreground $colors(accent)
        ttk::style map Link.Card.TLabel -foreground [list disabled $colors(disabledfg) active $colors(accenthover)]

        # Status lines ("-style success" etc. on a ttk::label inside a white card).
        foreach {status colour} [list success $colors(success) warning $colors(warning) danger $colors(danger)] {
            ttk::style layout $status [ttk::style layout TLabel]
            ttk::style configure $status -background $colors(card) -foreground $colors($status) \
                -font VantrelStatus
        }

        # Tooltip
        ttk::style configure tooltip.TLabel -background $colors(tooltipbg) -foreground $colors(fg) \
            -font VantrelSmall -relief solid -borderwidth 1 -bordercolor $colors(tooltipborder) \
            -lightcolor $colors(tooltipbg) -darkcolor $colors(tooltipbg)

        # Buttons: white with a light border; hover and press shade a little. Keyboard
        # focus shows as an accent border instead of a dotted ring.
        ttk::style configure TButton -background $colors(card) -foreground $colors(fg) \
            -bordercolor $colors(border) -lightcolor $colors(card) -darkcolor $colors(card) \
            -relief solid -padding {12 6} -anchor center -width -10
        ttk::style layout TButton {
            Button.border -sticky nswe -border 1 -children {
                Button.padding -sticky nswe -children {
                    Button.label -sticky nswe
                }
            }
        }
        ttk::style map TButton \
            -background [list disabled $colors(disabledbg) pressed $colors(buttonpress) active $colors(buttonhover)] \
            -lightcolor [list disabled $colors(disabledbg) pressed $colors(buttonpress) active $colors(buttonhover)] \
            -darkcolor [list disabled $colors(disabledbg) pressed $colors(buttonpress) active $colors(buttonhover)] \
            -bordercolor [list disabled $colors(cardborder) focus $colors(accent) active $colors(borderhover)] \
            -foreground [list disabled $colors(disabledfg)]

        # The one primary action.
        ttk::style configure Accent.TButton -background $colors(accent) -foreground #ffffff \
            -bordercolor $colors(accent) -lightcolor $colors(accent) -darkcolor $colors(accent) \
            -font VantrelStrong
        # (focus: a dark outer line with a light inner ring)
        set ring [list disabled $colors(accentdisabled) focus $colors(accentring) \
            pressed $colors(accentpress) active $colors(accenthover)]
        ttk::style map Accent.TButton \
            -background [list disabled $colors(accentdisabled) pressed $colors(accentpress) active $colors(accenthover)] \
            -lightcolor $ring -darkcolor $ring \
            -bordercolor [list disabled $colors(accentdisabled) focus $colors(accentpress) \
                pressed $colors(accentpress) active $colors(accenthover)] \
            -foreground [list disabled #f8fafc]

        # Sidebar: tinted panel with flat, left-aligned navigation buttons.
        ttk::style configure Sidebar.TFrame -background $colors(sidebar)
        ttk::style configure Sidebar.TLabel -background $colors(sidebar) -foreground $colors(fg) \
            -font VantrelHeading -padding {12 8}
        ttk::style configure Sidebar.TButton -background $colors(sidebar) -foreground $colors(fg) \
            -bordercolor $colors(sidebar) -lightcolor $colors(sidebar) -darkcolor $colors(sidebar) \
            -relief solid -anchor w -padding {12 8} -width 0
        set sidebarstates [list selected $colors(card) pressed $colors(sidebarpress) active $colors(sidebarhover)]
        ttk::style map Sidebar.TButton \
            -background $sidebarstates -bordercolor [list focus $colors(accent) {*}$sidebarstates] \
            -lightcolor $sidebarstates -darkcolor $sidebarstates \
            -foreground [list disabled $colors(disabledfg) selected $colors(accent)] \
            -font [list selected VantrelStrong]

        # Entry-like fields: white, 1-pixel border that turns accent on focus.
        set fieldborder [list disabled $colors(cardborder) focus $colors(accent) active $colors(borderhover)]
        set fieldinner [list focus $colors(accentsoft)]
        foreach style {TEntry TCombobox TSpinbox} {
            ttk::style configure $style -fieldbackground $colors(card) -foreground $colors(fg) \
                -bordercolor $colors(border) -lightcolor $colors(card) -darkcolor $colors(card) \
                -padding {8 5} -insertwidth 1 -selectbackground $colors(accent) -selectforeground #ffffff
            ttk::style map $style -bordercolor $fieldborder -lightcolor $fieldinner -darkcolor $fieldinner \
                -fieldbackground [list disabled $colors(disabledbg)] \
                -foreground [list disabled $colors(disabledfg)]
        }
        # Chevrons inside the white field instead of raised arrow buttons.
        if {"Combobox.downarrow" ni [ttk::style element names]} {
            # clam's combobox field leaves its right edge open for an arrow button
            # beside it; the plain entry field closes it.
            ttk::style element create Combobox.field from clam Entry.field
            ttk::style element create Combobox.downarrow image [list vantrel-down \
                disabled vantrel-down-disabled {active !readonly} vantrel-down-hover \
                {active readonly} vantrel-down-hover pressed vantrel-down-hover] \
                -width [expr {$cell + $cell / 2}] -sticky {}
            ttk::style element create Spinbox.uparrow image [list vantrel-spin-up \
                disabled vantrel-spin-up-disabled active vantrel-spin-up-hover] \
                -width [expr {$cell + $cell / 4}] -sticky {}
            ttk::style element create Spinbox.downarrow image [list vantrel-spin-down \
                disabled vantrel-spin-down-disabled active vantrel-spin-down-hover] \
                -width [expr {$cell + $cell / 4}] -sticky {}
        }
        ttk::style layout TCombobox {
            Combobox.field -sticky nswe -children {
                Combobox.downarrow -side right -sticky ns
                Combobox.padding -sticky nswe -children {
                    Combobox.textarea -sticky nswe
                }
            }
        }
        ttk::style layout TSpinbox {
            Spinbox.field -side top -sticky we -children {
                null -side right -sticky {} -children {
                    Spinbox.uparrow -side top -sticky e
                    Spinbox.downarrow -side bottom -sticky e
                }
                Spinbox.padding -sticky nswe -children {
                    Spinbox.textarea -sticky nswe
                }
            }
        }
        ttk::style configure TCombobox -padding {8 5 0 5}
        ttk::style map TCombobox \
            -fieldbackground [list disabled $colors(disabledbg) readonly $colors(card)] \
            -selectbackground [list {readonly !focus} $colors(card) readonly $colors(accentsoft) !focus $colors(accentsoft)] \
            -selectforeground [list readonly $colors(fg) !focus $colors(fg)]
        ttk::style configure TSpinbox -padding {8 5 0 5}
        # The frame around the combobox's drop-down list.
        ttk::style configure ComboboxPopdownFrame -background $colors(card) \
            -bordercolor $colors(border) -lightcolor $colors(card) -darkcolor $colors(card) \
            -relief solid -borderwidth 1

        # Check and radio buttons: white box or circle, accent when chosen (pictures
        # from the controls sprite; the element is wider than the picture, which
        # leaves 8 pixels between it and the text).
        if {"Checkbutton.indicator" ni [ttk::style element names]} {
            ttk::style element create Checkbutton.indicator image [list vantrel-check-off \
                {disabled selected} vantrel-check-on-disabled \
                {disabled alternate} vantrel-check-on-disabled \
                disabled vantrel-check-off-disabled \
                {active selected} vantrel-check-on-hover \
                selected vantrel-check-on \
                alternate vantrel-check-mixed \
                active vantrel-check-off-hover] -width [expr {$cell + $cell / 2}] -sticky w
            ttk::style element create Radiobutton.indicator image [list vantrel-radio-off \
                {disabled selected} vantrel-radio-on-disabled \
                disabled vantrel-radio-off-disabled \
                {active selected} vantrel-radio-on-hover \
                selected vantrel-radio-on \
                active vantrel-radio-off-hover] -width [expr {$cell + $cell / 2}] -sticky w
        }
        foreach style {TCheckbutton TRadiobutton} {
            ttk::style configure $style -background $colors(bg) -foreground $colors(fg) \
                -padding {0 4} -focuscolor $colors(accent)
            ttk::style map $style -foreground [list disabled $colors(disabledfg)]
            ttk::style configure Card.$style -background $colors(card)
        }

        # Progress bars: a flat 8-pixel accent bar in a light trough (the plain
        # elements of the "default" theme; clam's put a bevelled bar inside a border).
        foreach orient {Horizontal Vertical} {
            if {"$orient.Progressbar.pbar" ni [ttk::style element names]} {
                ttk::style element create $orient.Progressbar.trough from default
                ttk::style element create $orient.Progressbar.pbar from default
            }
            ttk::style configure $orient.TProgressbar -background $colors(accent) \
                -troughcolor $colors(trough) -thickness 8 -borderwidth 0 \
                -troughrelief flat -pbarrelief flat
        }

        # Scrollbars: a slim thumb without arrows.
        ttk::style layout Vertical.TScrollbar {
            Vertical.Scrollbar.trough -sticky ns -children {
                Vertical.Scrollbar.thumb -expand 1 -sticky nswe
            }
        }
        ttk::style layout Horizontal.TScrollbar {
            Horizontal.Scrollbar.trough -sticky we -children {
                Horizontal.Scrollbar.thumb -expand 1 -sticky nswe
            }
        }
        ttk::style configure TScrollbar -background $colors(thumb) -troughcolor $colors(bg) \
            -bordercolor $colors(bg) -lightcolor $colors(thumb) -darkcolor $colors(thumb) \
            -arrowsize 10 -gripcount 0 -relief flat
        set thumbstates [list disabled $colors(bg) pressed $colors(muted) active $colors(thumbhover)]
        ttk::style map TScrollbar -background $thumbstates -lightcolor $thumbstates -darkcolor $thumbstates

        # Separators and group boxes
        if {"Separator.separator" ni [ttk::style element names]} {
            # A flat 1-pixel line (the inherited one is a two-tone sunken groove).
            ttk::style element create Separator.separator image vantrel-line -sticky nswe
        }
        ttk::style configure TSeparator -background $colors(cardborder)
        ttk::style configure TLabelframe -background $colors(bg) -bordercolor $colors(cardborder) \
            -lightcolor $colors(bg) -darkcolor $colors(bg) -relief solid -borderwidth 1 -padding 8
        ttk::style configure TLabelframe.Label -background $colors(bg) -foreground $colors(fg) \
            -font VantrelStrong

        # Lists and trees
        ttk::style configure Treeview -background $colors(card) -fieldbackground $colors(card) \
            -foreground $colors(fg) -bordercolor $colors(cardborder) \
            -lightcolor $colors(card) -darkcolor $colors(card) -font VantrelText \
            -rowheight [expr {[font metrics VantrelText -linespace] + 8}] -indent 20
        ttk::style map Treeview \
            -background [list disabled $colors(disabledbg) selected $colors(accent)] \
            -foreground [list disabled $colors(disabledfg) selected #ffffff] \
            -bordercolor [list focus $colors(accent)]
        ttk::style configure Treeview.Heading -background $colors(heading) -foreground $colors(muted) \
            -font VantrelSmall -relief flat -padding {8 4} -bordercolor $colors(cardborder) \
            -lightcolor $colors(heading) -darkcolor $colors(heading)
        ttk::style map Treeview.Heading \
            -background [list pressed $colors(buttonpress) active $colors(buttonhover)] \
            -foreground [list active $colors(fg)]
        # Open/closed marks of tree items: chevrons (user1 = open, user2 = leaf).
        if {"Treeitem.indicator" ni [ttk::style element names]} {
            ttk::style element create Treeitem.indicator image \
                [list vantrel-right user2 vantrel-blank user1 vantrel-down] \
                -width [expr {$cell + $cell / 4}] -sticky w
        }

        # Sashes and grips, for completeness
        ttk::style configure Sash -sashthickness 6 -gripcount 0 -background $colors(bg)
        ttk::style configure TSizegrip -background $colors(bg)
        ttk::style configure TMenubutton -background $colors(card) -bordercolor $colors(border) \
            -lightcolor $colors(card) -darkcolor $colors(card) -padding {12 6} -arrowcolor $colors(muted)
        ttk::style map TMenubutton -background [list disabled $colors(disabledbg) active $colors(buttonhover)]
    }
} ::vantrel::theme}
