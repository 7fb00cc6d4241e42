// The baseline of the warm-start benchmark: a program that only starts and
// stops SDL's video subsystem.
#include <SDL2/SDL.h>

int main() {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Quit();
  return 0;
}
