// core page API (filled in with the shell)
