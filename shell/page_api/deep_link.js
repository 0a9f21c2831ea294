// deep_link page API (filled in with the shell)
