// dialog page API (filled in with the shell)
