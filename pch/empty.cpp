// The compilation unit that a precompiled header is made in; its object is linked nowhere.
