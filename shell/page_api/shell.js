// shell page API (filled in with the shell)
