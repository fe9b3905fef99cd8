# bash completion for savewrap, loadwrap and svcwrap       -*- shell-script -*-
# The launchers have no options of their own: the first word is a console
# command's plain name, which only the root-owned rules file knows, so
# nothing is offered for it; the words after it are the command's own, and
# complete as file names.

_zul_launcher()
{
    local cur prev words cword
    _init_completion || return

    if ((cword > 1)); then
        _filedir
    fi
} &&
    complete -F _zul_launcher savewrap loadwrap svcwrap

# ex: filetype=sh
