// lanpeek
